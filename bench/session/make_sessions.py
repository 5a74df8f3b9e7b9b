#!/usr/bin/env python3
"""Writes the benchmark sessions into the folder given, in the session file's
own shape: chats/chat_bench4k.json (4,000 messages) and chats/chat_bench10k.json
(10,000 messages): learner turns, replies with text, thinking and tool calls,
tool results, markers and usage. Deterministic, so that runs compare."""
import json
import random
import sys
from pathlib import Path

WORDS = ("the cell membrane regulates transport of ions across gradients while "
         "mitochondria produce ATP through oxidative phosphorylation; entropy "
         "énergie Größe 量子 λ-calculus ∑ naïve café → résumé").split()
QUESTION_TOOLS = ("quiz", "probe", "recall", "explain", "open_response")


def text(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def iso(ms):
    import datetime
    t = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{ms % 1000:03d}Z"


def session(rng, count, sid):
    msgs, ms, i = [], 1_700_000_000_000, 0
    while len(msgs) < count:
        ms += rng.randint(1000, 90_000)
        i += 1
        msgs.append({"role": "user", "id": f"msg_u{i}", "content": text(rng, rng.randint(5, 60)), "timestamp": iso(ms)})
        blocks = [{"type": "thinking", "text": text(rng, 20)}, {"type": "text", "text": text(rng, rng.randint(20, 150))}]
        calls = []
        if i % 3 == 0:
            name = rng.choice(QUESTION_TOOLS)
            args = {"question": text(rng, 12), "nodeId": f"n{i}", "choices": [text(rng, 3) for _ in range(4)]}
            if name == "open_response":
                args["rubric"] = [{"criterion": "Accuracy", "levels": [{"label": "Strong", "descriptor": "d"},
                                                                        {"label": "Missing", "descriptor": "d"}]}]
                args["modelAnswer"] = text(rng, 20)
            calls.append({"type": "toolCall", "id": f"call_{i}", "name": name, "arguments": args})
        blocks += calls
        msgs.append({"role": "assistant", "id": f"msg_a{i}", "content": blocks, "timestamp": iso(ms + 500),
                     "provider": "anthropic", "model": "m-1",
                     "usage": {"inputTokens": rng.randint(100, 90_000), "outputTokens": rng.randint(10, 4000),
                               "cacheReadTokens": rng.randint(0, 50_000), "cacheWriteTokens": 0},
                     "stopReason": "toolUse" if calls else "stop", "contextWindow": 200000})
        for c in calls:
            msgs.append({"role": "toolResult", "id": f"msg_t{i}", "toolCallId": c["id"], "toolName": c["name"],
                         "content": [{"type": "text", "text": text(rng, 15)}],
                         "details": {"text": text(rng, 10)}, "isError": False, "timestamp": iso(ms + 900)})
        if i % 25 == 0:
            msgs.append({"role": "custom", "id": f"mk_{i}", "customType": "graph-context",
                         "content": text(rng, 30), "display": False, "timestamp": iso(ms + 950)})
    return {"id": sid, "title": "Cell biology: membranes", "createdAt": iso(1_700_000_000_000),
            "updatedAt": iso(ms), "kind": "study", "messages": msgs[:count],
            "turns": [{"id": f"turn_{k}", "model": "anthropic:m-1", "steps": [{"inputTokens": 10, "outputTokens": 5}]}
                      for k in range(200)],
            "version": 1}


def main():
    out = Path(sys.argv[1]) / "chats"
    out.mkdir(parents=True, exist_ok=True)
    rng = random.Random(11)
    for sid, count in (("chat_bench4k", 4000), ("chat_bench10k", 10000)):
        (out / f"{sid}.json").write_text(json.dumps(session(rng, count, sid), indent=2, ensure_ascii=False) + "\n",
                                         encoding="utf-8")


if __name__ == "__main__":
    main()
