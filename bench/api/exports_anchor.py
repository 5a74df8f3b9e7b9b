"""Python's json on the notebook document the exports bench wrote: load it
once, then time json.dumps with the same compact form and check that it
gives the same bytes. Prints "dumps <milliseconds>" (best of the rounds
given after the file, default 5) and "same <0|1>"."""
import json
import sys
import time

path = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
with open(path, encoding="utf-8") as f:
    ours = f.read()
doc = json.loads(ours)
best = float("inf")
for _ in range(rounds):
    start = time.perf_counter()
    out = json.dumps(doc, ensure_ascii=False, separators=(",", ":"))
    best = min(best, time.perf_counter() - start)
print(f"dumps {best * 1000:.2f}")
print(f"same {int(out == ours)}")
