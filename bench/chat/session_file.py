#!/usr/bin/env python3
"""The chat bench's growing sessions and the anchor a turn on them is held to.

  session_file.py make CHATS_DIR ID:COUNT ...
      writes CHATS_DIR/ID.json, a session of COUNT stored messages in the
      session file's own shape (learner inputs; replies with thinking, text
      and tool calls; tool results; about 1 KB a message), its model the
      bench engine named ID. Deterministic, so that runs compare.
  session_file.py dump FILE ROUNDS
      reads FILE's document, then, ROUNDS times, json.dump()s it into a new
      file beside FILE (indent 2, as the core lays its files out) and
      flushes and fsyncs it; prints the best of those times in ms. Only the
      dump, flush and fsync are timed: not the read, the open or the removal.
"""
import json
import os
import random
import sys
import time
from pathlib import Path

WORDS = ("the cell membrane regulates transport of ions across gradients while "
         "mitochondria produce ATP through oxidative phosphorylation; entropy "
         "énergie Größe 量子 λ-calculus ∑ naïve café → résumé").split()


def text(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def iso(ms):
    import datetime
    t = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{ms % 1000:03d}Z"


def messages(rng, count):
    """Exchanges of a learner input, a reply that calls a tool, its result
    and a closing reply; no call is left open, and a count the exchanges do
    not fill ends in a shorter exchange and a marker."""
    msgs, ms, i = [], 1_700_000_000_000, 0
    while len(msgs) < count:
        left = count - len(msgs)
        ms += rng.randint(1000, 90_000)
        i += 1
        if left == 1 or left == 3 and msgs:
            msgs.append({"role": "custom", "id": f"mk_{i}", "customType": "graph-context",
                         "content": text(rng, 120), "display": False, "timestamp": iso(ms)})
            continue
        msgs.append({"role": "user", "id": f"msg_u{i}", "content": text(rng, rng.randint(20, 60)),
                     "timestamp": iso(ms)})
        usage = {"inputTokens": rng.randint(100, 90_000), "outputTokens": rng.randint(10, 4000),
                 "cacheReadTokens": rng.randint(0, 50_000), "cacheWriteTokens": 0}
        if left >= 4:
            call = {"type": "toolCall", "id": f"call_{i}", "name": "quiz",
                    "arguments": {"question": text(rng, 12), "nodeId": f"n{i}",
                                  "choices": [text(rng, 3) for _ in range(4)]}}
            msgs.append({"role": "assistant", "id": f"msg_a{i}", "timestamp": iso(ms + 500),
                         "content": [{"type": "thinking", "text": text(rng, 30)},
                                     {"type": "text", "text": text(rng, rng.randint(60, 120))}, call],
                         "provider": "anthropic", "model": "m-1", "usage": usage, "stopReason": "toolUse",
                         "contextWindow": 200000})
            msgs.append({"role": "toolResult", "id": f"msg_t{i}", "toolCallId": call["id"], "toolName": "quiz",
                         "content": [{"type": "text", "text": text(rng, 60)}],
                         "details": {"text": text(rng, 40)}, "isError": False, "timestamp": iso(ms + 900)})
        msgs.append({"role": "assistant", "id": f"msg_b{i}", "timestamp": iso(ms + 1500),
                     "content": [{"type": "text", "text": text(rng, rng.randint(100, 180))}],
                     "provider": "anthropic", "model": "m-1", "usage": usage, "stopReason": "stop",
                     "contextWindow": 200000})
    return msgs


def make(chats, wanted):
    chats = Path(chats)
    chats.mkdir(parents=True, exist_ok=True)
    rng = random.Random(11)
    for entry in wanted:
        sid, count = entry.rsplit(":", 1)
        msgs = messages(rng, int(count))
        doc = {"id": sid, "title": "Cell biology: membranes", "createdAt": iso(1_700_000_000_000),
               "updatedAt": msgs[-1]["timestamp"], "settings": {"model": {"provider": "scripted", "id": sid}},
               "messages": msgs}
        (chats / f"{sid}.json").write_text(json.dumps(doc, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


def dump(path, rounds):
    path = Path(path)
    doc = json.loads(path.read_text(encoding="utf-8"))
    out = path.with_name(path.name + ".python")
    best = float("inf")
    for _ in range(rounds):
        with open(out, "w", encoding="utf-8") as f:
            start = time.perf_counter()
            json.dump(doc, f, indent=2, ensure_ascii=False)
            f.flush()
            os.fsync(f.fileno())
            best = min(best, time.perf_counter() - start)
        out.unlink()
    print(f"{best * 1e3:.3f}")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) == 4 and sys.argv[1] == "dump":
        dump(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
