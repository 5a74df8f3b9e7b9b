"""Writes the "review.json" that bench/review measures: 10,000 nodes with 20
history rows each and three exams, as the review store writes it (two-space
indent, trailing newline). Deterministic: the same file every run."""
import json
import random
import sys
from datetime import datetime, timedelta, timezone

EPOCH = datetime(2025, 1, 1, tzinfo=timezone.utc)


def stamp(rng, days):
    t = EPOCH + timedelta(days=days, milliseconds=rng.randint(0, 86_399_999))
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def main():
    out = sys.argv[1]
    rng = random.Random(18)
    nodes = {}
    for i in range(10_000):
        history = [{"at": stamp(rng, d), "grade": rng.choice(("good", "partial", "miss")), "attempt": rng.choice((1, 1, 1, 2)),
                    "key": f"chat_{rng.randint(0, 999):x}_m{d}:call_{rng.getrandbits(48):012x}"} for d in range(20)]
        nodes[f"node_{rng.getrandbits(40):010x}_{i}"] = {
            "strength": rng.randint(0, 5),
            "lastReviewed": history[-1]["at"],
            "nextDue": stamp(rng, 30 + rng.randint(0, 30)),
            "seeded": rng.choice(("new", "existing", "shaky", "confusing")),
            "seededAt": stamp(rng, 0),
            "history": history,
        }
    doc = {
        "version": 1,
        "initializedAt": stamp(rng, 0),
        "nodes": dict(sorted(nodes.items(), key=lambda kv: kv[0].encode())),
        "exams": [{"id": f"exam_{i}", "name": f"Exam {i}", "date": "2025-06-0%d" % (i + 1),
                   "scope": {"disciplines": ["biology"], "chatIds": [f"chat_{i}"]}, "createdAt": stamp(rng, 1)}
                  for i in range(3)],
        "openSession": None,
    }
    with open(out, "w", encoding="utf-8") as f:
        f.write(json.dumps(doc, indent=2, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
