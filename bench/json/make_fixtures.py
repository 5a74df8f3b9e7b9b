#!/usr/bin/env python3
"""Writes the two inputs of the JSON benchmarks into the folder given:
session.json, a ~4.5 MB pretty-printed session-like document, and
ledger.jsonl, 50,000 compact ledger lines. Deterministic, so that runs compare."""
import json
import random
import sys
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


def session(rng):
    messages = []
    ms = 1_700_000_000_000
    for i in range(5200):
        ms += rng.randint(1000, 90_000)
        role = "user" if i % 2 == 0 else "assistant"
        content = [{"type": "text", "text": text(rng, rng.randint(10, 120))}]
        if role == "assistant" and i % 5 == 1:
            content.append({"type": "tool_use", "id": f"call_{i:06x}", "name": "quiz",
                            "input": {"question": text(rng, 12), "choices": [text(rng, 3) for _ in range(4)],
                                      "answer": rng.randint(0, 3)}})
        msg = {"id": f"msg_{ms:x}_{rng.getrandbits(32):08x}", "role": role, "createdAt": iso(ms),
               "content": content}
        if role == "assistant":
            msg["usage"] = {"inputTokens": rng.randint(100, 90_000), "outputTokens": rng.randint(10, 4000),
                            "cacheRead": rng.randint(0, 50_000), "costUsd": round(rng.random() / 10, 6)}
        messages.append(msg)
    return {"id": "chat_loyw3v28_deadbeef", "title": "Cell biology: membranes", "createdAt": iso(1_700_000_000_000),
            "updatedAt": iso(ms), "provider": "anthropic", "model": {"provider": "anthropic", "id": "m-1"},
            "subject": {"discipline": "biology", "book": None, "level": None}, "messages": messages,
            "annotations": [], "attachments": []}


def ledger_line(rng, i):
    ms = 1_700_000_000_000 + i * 977
    return {"id": f"prop_{ms:x}_{rng.getrandbits(32):08x}", "kind": "proposition", "text": text(rng, rng.randint(6, 18)),
            "sessionId": f"chat_{rng.getrandbits(32):08x}", "createdAt": iso(ms), "weight": round(rng.random(), 4),
            "tags": [rng.choice(WORDS) for _ in range(rng.randint(0, 4))], "deleted": False}


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    rng = random.Random(7)
    (out / "session.json").write_text(json.dumps(session(rng), indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    with open(out / "ledger.jsonl", "w", encoding="utf-8") as f:
        for i in range(50_000):
            f.write(json.dumps(ledger_line(rng, i), ensure_ascii=False, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
