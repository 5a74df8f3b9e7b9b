#!/usr/bin/env python3
"""Python's json module on the same inputs and the same work as json_bench:
read (parse) and write (serialise) the session document and the ledger.
Prints one line per case: name and MB/s (of the file's size), mean over runs."""
import json
import sys
import time
from pathlib import Path


def mean(fn, seconds=2.0):
    """Mean seconds per call over at least `seconds` (after one warm-up
    call), the statistic Google Benchmark reports for our side."""
    fn()
    runs, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds or runs < 3:
        fn()
        runs += 1
    return (time.perf_counter() - start) / runs


def main():
    d = Path(sys.argv[1])
    session_path, ledger_path = d / "session.json", d / "ledger.jsonl"
    session_bytes, ledger_bytes = session_path.stat().st_size, ledger_path.stat().st_size
    doc = json.loads(session_path.read_text(encoding="utf-8"))
    lines = [json.loads(l) for l in ledger_path.read_text(encoding="utf-8").split("\n") if l.strip()]

    def read_session():
        json.loads(session_path.read_text(encoding="utf-8"))

    def write_session():
        json.dumps(doc, indent=2, ensure_ascii=False)

    def read_ledger():
        [json.loads(l) for l in ledger_path.read_text(encoding="utf-8").split("\n") if l.strip()]

    def write_ledger():
        "".join(json.dumps(r, ensure_ascii=False, separators=(",", ":")) + "\n" for r in lines)

    for name, fn, size in (("read_session", read_session, session_bytes), ("write_session", write_session, session_bytes),
                           ("read_ledger", read_ledger, ledger_bytes), ("write_ledger", write_ledger, ledger_bytes)):
        print(f"{name} {size / mean(fn) / 1e6:.1f}")


if __name__ == "__main__":
    main()
