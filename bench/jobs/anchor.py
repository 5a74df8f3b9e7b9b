"""Python's json on the same job folder: every "*.json" file loaded, then
sorted by id, as the job list reads it. Prints "list <milliseconds>": the
best of the rounds given after the folder (default 5)."""
import json
import os
import sys
import time


def list_jobs(folder):
    records = []
    for name in os.listdir(folder):
        if name.endswith(".json"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                records.append(json.load(f))
    records.sort(key=lambda r: r["id"])
    return records


folder = os.path.join(sys.argv[1], "jobs")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
best = float("inf")
for _ in range(rounds):
    start = time.perf_counter()
    list_jobs(folder)
    best = min(best, time.perf_counter() - start)
print(f"list {best * 1000:.2f}")
