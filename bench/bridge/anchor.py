#!/usr/bin/env python3
"""Python's json.loads on the bridge benchmark's inputs, the work our
parse_line does (one parse of each line). Prints "name microseconds-per-line"
for the recorded stream and for the 500-byte line, mean over runs."""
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
    d = Path(sys.argv[1])
    lines = (d / "stream.jsonl").read_text(encoding="utf-8").splitlines()
    one = (d / "line500.json").read_text(encoding="utf-8")
    loads = json.loads

    def stream():
        for l in lines:
            loads(l)

    def single():
        for _ in range(1000):
            loads(one)

    print(f"stream {mean(stream) / len(lines) * 1e6:.3f}")
    print(f"line500 {mean(single) / 1000 * 1e6:.3f}")


if __name__ == "__main__":
    main()
