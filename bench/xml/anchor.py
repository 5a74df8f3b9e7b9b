#!/usr/bin/env python3
"""Python's xml.etree.ElementTree (its C accelerator over expat) on the same
document and the same work as xml_bench: bytes in memory to a tree. Prints
"parse MB/s", the mean over runs."""
import sys
import time
import xml.etree.ElementTree as ET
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
    data = Path(sys.argv[1], "efetch.xml").read_bytes()
    print(f"parse {len(data) / mean(lambda: ET.fromstring(data)) / 1e6:.1f}")


if __name__ == "__main__":
    main()
