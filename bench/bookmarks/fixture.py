#!/usr/bin/env python3
"""Writes a data folder of 1,000 session files of about 300 KB each, in the
session file's own shape, every session with a few highlights and
bookmarks on its messages. Deterministic, so that runs compare.
    fixture.py DIR"""
import json
import random
import sys
from pathlib import Path

WORDS = ("torque force inertia the cell membrane regulates transport of ions énergie Größe 量子 naïve "
         "café → résumé entropy gradient equilibrium").split()


def text(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def iso(ms):
    import datetime
    t = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{ms % 1000:03d}Z"


def session(rng, k):
    sid = f"chat_bench{k:04d}"
    msgs, ms, size, i = [], 1_700_000_000_000 + k * 1000, 0, 0
    while size < 290_000:
        i += 1
        ms += rng.randint(1000, 90_000)
        user = {"role": "user", "id": f"u{i}", "content": text(rng, rng.randint(5, 40)), "timestamp": iso(ms)}
        reply = {"role": "assistant", "id": f"a{i}",
                 "content": [{"type": "text", "text": text(rng, rng.randint(80, 300))}],
                 "timestamp": iso(ms + 500), "provider": "anthropic", "model": "m-1",
                 "usage": {"inputTokens": 1000, "outputTokens": 200, "cacheReadTokens": 0, "cacheWriteTokens": 0},
                 "stopReason": "stop"}
        msgs += [user, reply]
        size += len(json.dumps(user)) + len(json.dumps(reply))
    notes = []
    for j in range(6):
        kind = "bookmark" if j % 2 == 0 else "highlight"
        notes.append({"id": f"ann_{k:04d}_{j}", "kind": kind, "color": None if kind == "bookmark" else "key",
                      "anchor": {"messageId": f"a{rng.randint(1, i)}", "quote": text(rng, 6), "prefix": text(rng, 3),
                                 "suffix": text(rng, 3), "start": 10, "end": 40},
                      "note": text(rng, 8) if j == 1 else None, "label": None,
                      "createdAt": iso(1_700_000_000_000 + rng.randint(0, 10**10))})
    return sid, {"id": sid, "title": f"Session {k}", "createdAt": iso(1_700_000_000_000), "updatedAt": iso(ms),
                 "messages": msgs, "annotations": notes, "version": 1}


def main():
    chats = Path(sys.argv[1]) / "chats"
    chats.mkdir(parents=True, exist_ok=True)
    rng = random.Random(56)
    for k in range(1000):
        sid, doc = session(rng, k)
        (chats / f"{sid}.json").write_text(json.dumps(doc, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
