#!/usr/bin/env python3
"""Writes the recorded-stream fixture of the bridge's parser benchmark:
100,000 "stream_event" lines shaped like the Claude Code program's own
(text and thinking deltas, block starts and stops, tool input pieces,
message starts and deltas), and one line of exactly 500 bytes.
Usage: make_fixtures.py <folder>"""
import json
import random
import sys
import uuid
from pathlib import Path

random.seed(7)
WORDS = ("the cell membrane controls what enters and leaves a cell; osmosis moves water across it "
         "toward the side with more dissolved particles — température, naïve, Δx ≈ 3.2").split()
SESSION = str(uuid.UUID(int=random.getrandbits(128)))


def line(event):
    return json.dumps({"type": "stream_event", "event": event, "session_id": SESSION,
                       "parent_tool_use_id": None, "uuid": str(uuid.UUID(int=random.getrandbits(128)))},
                      ensure_ascii=False, separators=(",", ":"))


def text(n):
    return " ".join(random.choice(WORDS) for _ in range(n))


def event(i):
    r = i % 50
    if r == 0:
        return {"type": "message_start", "message": {"id": f"msg_{i}", "type": "message", "role": "assistant",
                "model": "claude-sonnet", "content": [], "stop_reason": None,
                "usage": {"input_tokens": 1200 + i % 97, "cache_read_input_tokens": 900, "output_tokens": 1}}}
    if r == 1:
        return {"type": "content_block_start", "index": 0, "content_block": {"type": "thinking", "thinking": ""}}
    if r < 10:
        return {"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", "thinking": text(12)}}
    if r == 10:
        return {"type": "content_block_stop", "index": 0}
    if r == 11:
        return {"type": "content_block_start", "index": 1, "content_block": {"type": "text", "text": ""}}
    if r < 44:
        return {"type": "content_block_delta", "index": 1, "delta": {"type": "text_delta", "text": text(random.randint(2, 20))}}
    if r == 44:
        return {"type": "content_block_start", "index": 2, "content_block": {"type": "tool_use", "id": f"toolu_{i}",
                "name": "mcp__veltrani__quiz", "input": {}}}
    if r < 48:
        return {"type": "content_block_delta", "index": 2,
                "delta": {"type": "input_json_delta", "partial_json": json.dumps({"topic": text(3)})[:20]}}
    if r == 48:
        return {"type": "message_delta", "delta": {"stop_reason": "tool_use", "stop_sequence": None},
                "usage": {"output_tokens": 300 + i % 11}}
    return {"type": "message_stop"}


def main():
    out = Path(sys.argv[1])
    with open(out / "stream.jsonl", "w", encoding="utf-8") as f:
        for i in range(100_000):
            f.write(line(event(i)) + "\n")
    # One text delta padded to exactly 500 bytes.
    base = line({"type": "content_block_delta", "index": 1, "delta": {"type": "text_delta", "text": ""}})
    pad = 500 - len(base.encode("utf-8"))
    one = line({"type": "content_block_delta", "index": 1, "delta": {"type": "text_delta", "text": "a" * pad}})
    assert len(one.encode("utf-8")) == 500
    (out / "line500.json").write_text(one, encoding="utf-8")


if __name__ == "__main__":
    main()
