#!/usr/bin/env python3
"""Python's json module on the same 4,000-message session file and the same
work as session_bench: load (read + parse) and save (pretty serialise).
Prints one line per case: name and mean milliseconds per call, each case
timed for the seconds given after the folder (default 2)."""
import json
import sys
import time
from pathlib import Path


def mean(fn, seconds=2.0):
    fn()
    runs, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds or runs < 3:
        fn()
        runs += 1
    return (time.perf_counter() - start) / runs


def main():
    path = Path(sys.argv[1]) / "chats" / "chat_bench4k.json"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    doc = json.loads(path.read_text(encoding="utf-8"))
    print(f"load {mean(lambda: json.loads(path.read_text(encoding='utf-8')), seconds) * 1e3:.3f}")
    print(f"save {mean(lambda: json.dumps(doc, indent=2, ensure_ascii=False) + chr(10), seconds) * 1e3:.3f}")


if __name__ == "__main__":
    main()
