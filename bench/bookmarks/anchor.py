#!/usr/bin/env python3
"""The anchor of the bookmark list: Python's json.load of every session file
the list reads, best of N runs, in milliseconds.
    anchor.py DIR N"""
import glob
import json
import os
import sys
import time

root, runs = sys.argv[1], int(sys.argv[2])
sessions = sorted(glob.glob(os.path.join(root, "chats", "*.json")))
best = float("inf")
for _ in range(runs):
    start = time.perf_counter()
    for path in sessions:
        with open(path, "rb") as f:
            json.load(f)
    best = min(best, time.perf_counter() - start)
print("%.3f" % (best * 1000))
