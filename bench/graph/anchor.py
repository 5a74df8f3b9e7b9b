"""Python's json on the same logs: parse every line of nodes.jsonl and
chains.jsonl of each size. Prints "<name> <milliseconds>" lines: the best of
the rounds given after the folder (default 5)."""
import json
import os
import sys
import time


def parse_lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def best_ms(fn, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best * 1000


rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
for n in (10000, 50000):
    folder = os.path.join(sys.argv[1], f"graph-{n}")
    print(f"nodes/{n} {best_ms(lambda: parse_lines(os.path.join(folder, 'nodes.jsonl')), rounds):.2f}")
    print(f"chains/{n} {best_ms(lambda: parse_lines(os.path.join(folder, 'chains.jsonl')), rounds):.2f}")
