#!/usr/bin/env python3
"""The anchor of the review summary: Python's json reading of the files the
summary reads (every session file, the map's node and chain lines), best of
N runs, in milliseconds.
    review_anchor.py DIR N"""
import glob, json, os, sys, time

root, runs = sys.argv[1], int(sys.argv[2])
sessions = sorted(glob.glob(os.path.join(root, "chats", "*.json")))
logs = [os.path.join(root, "graph", n) for n in ("nodes.jsonl", "chains.jsonl")]
best = float("inf")
for _ in range(runs):
    start = time.perf_counter()
    for path in sessions:
        with open(path, "rb") as f:
            json.load(f)
    for path in logs:
        with open(path, "rb") as f:
            for line in f:
                json.loads(line)
    best = min(best, time.perf_counter() - start)
print("%.3f" % (best * 1000))
