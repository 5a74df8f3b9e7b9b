#!/usr/bin/env python3
"""Writes the knowledge-base tools' bench data folder: 5,000 facts (with
arguments between them, some with topics) whose provenance names 300
sessions of about 170 KB each (about 50 MB); some replies carry highlights
on the facts they name.
    make_data.py DIR"""
import json, os, random, sys

root = sys.argv[1]
rng = random.Random(11)
SESSIONS, NODES, REPLY = 300, 5000, 2000
DISCIPLINES = ["biology", "history", "economics", "physics", None]
WORDS = ["cell", "market", "force", "empire", "water", "price", "energy", "gradient", "osmosis", "membrane"]
os.makedirs(os.path.join(root, "chats"), exist_ok=True)
os.makedirs(os.path.join(root, "graph"), exist_ok=True)

def chat_id(i): return "chat_bench%03d" % i
def name(k): return "Concept%d %s" % (k, WORDS[k % len(WORDS)])

# Fact k is born in session k % SESSIONS, in reply k // SESSIONS.
for s in range(SESSIONS):
    messages, annotations = [], []
    size, m = 0, 0
    while size < 170_000:
        named = [s + m * SESSIONS] if s + m * SESSIONS < NODES else []
        words = " ".join(rng.choice(WORDS) for _ in range(REPLY // 7))
        text = " ".join(name(k) for k in named) + " " + words
        messages.append({"role": "user", "id": "u%d" % m, "content": "and then?", "timestamp": "2025-03-01T10:00:00.000Z"})
        messages.append({"role": "assistant", "id": "m%d" % m, "content": [{"type": "text", "text": text}],
                         "timestamp": "2025-03-01T10:00:01.000Z"})
        for k in named:
            if rng.random() < 0.2:
                annotations.append({"id": "h%d" % len(annotations), "kind": "highlight",
                                    "color": rng.choice(["key", "exam", "confusing"]),
                                    "anchor": {"messageId": "m%d" % m, "quote": name(k), "prefix": "", "suffix": "",
                                               "start": 0, "end": len(name(k))},
                                    "createdAt": "2025-03-02T00:00:00.000Z"})
        size += len(text) + 200
        m += 1
    record = {"id": chat_id(s), "title": "Session %d on %s" % (s, WORDS[s % len(WORDS)]),
              "createdAt": "2025-03-01T10:00:00.000Z",
              "updatedAt": "2025-03-%02dT10:00:00.000Z" % (1 + s % 28), "messages": messages,
              "annotations": annotations}
    with open(os.path.join(root, "chats", chat_id(s) + ".json"), "w") as f:
        json.dump(record, f)

with open(os.path.join(root, "graph", "nodes.jsonl"), "w") as f:
    for k in range(NODES):
        s = k % SESSIONS
        node = {"id": "prop_%d" % k, "name": name(k), "statement": "Statement about %s and %s." % (name(k), rng.choice(WORDS)),
                "aliases": ["alias %d" % k], "createdAt": "2025-03-01T10:00:00.000Z",
                "provenance": [{"chatId": chat_id(s), "messageId": "m%d" % (k // SESSIONS)},
                               {"chatId": chat_id(rng.randrange(SESSIONS)), "messageId": "m0"}]}
        d = DISCIPLINES[k % len(DISCIPLINES)]
        if d:
            node["discipline"] = d
        f.write(json.dumps(node) + "\n")

with open(os.path.join(root, "graph", "chains.jsonl"), "w") as f:
    for c in range(NODES // 2):
        conclusion = rng.randrange(1, NODES)
        premises = sorted({rng.randrange(conclusion) for _ in range(rng.randint(1, 3))})
        chain = {"id": "arg_%d" % c, "premises": ["prop_%d" % p for p in premises],
                 "conclusion": "prop_%d" % conclusion, "relation": "entails",
                 "provenance": [{"chatId": chat_id(c % SESSIONS), "messageId": "m0"}]}
        if c % 3 == 0:
            chain["topic"] = "Topic %s" % rng.choice(WORDS)
        f.write(json.dumps(chain) + "\n")
