#!/usr/bin/env python3
"""Python's json module on the same "review.json" and the same work as
review_bench's update: read and parse the file, then write it back pretty
(two-space indent) to a file beside it. Prints "update <mean ms>", timed for
the seconds given after the file (default 2)."""
import json
import sys
import time
from pathlib import Path


def mean(fn, seconds):
    fn()
    runs, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds or runs < 3:
        fn()
        runs += 1
    return (time.perf_counter() - start) / runs


def main():
    path = Path(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    target = path.with_name("python-review.json")

    def update():
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        with open(target, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=2, ensure_ascii=False)
            f.write("\n")

    print(f"update {mean(update, seconds) * 1e3:.3f}")


if __name__ == "__main__":
    main()
