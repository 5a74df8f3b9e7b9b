#!/usr/bin/env python3
"""Writes the map routes' bench data folder: 1,000 sessions of about 100 KB,
each with three extraction runs' usage; a map of 10,000 propositions and
20,000 chains whose provenance cites the first 500 sessions; highlights on
some propositions' names; "review.json" tracking every proposition; a
position for every proposition; two notes sources.
    make_routes_fixture.py DIR"""
import json, os, random, sys

root = sys.argv[1]
rng = random.Random(19)
SESSIONS, CITED, NODES, CHAINS, REPLY = 1000, 500, 10000, 20000, 2000
RELATIONS = ["entails", "entails", "supports", "contradicts", "respondsTo"]
os.makedirs(os.path.join(root, "chats"), exist_ok=True)
os.makedirs(os.path.join(root, "graph"), exist_ok=True)

def chat_id(i): return "chat_bench%04d" % i
def name(k): return "Concept%d" % k

def stages(s):
    step = lambda: {"inputTokens": rng.randrange(1000, 9000), "outputTokens": rng.randrange(100, 900),
                    "cacheReadTokens": rng.randrange(0, 5000)}
    return {"extractor": {"model": "anthropic-api:claude-haiku-4-5", "steps": [step(), step()]},
            "auditor": {"model": ["anthropic-api:claude-haiku-4-5", "claude-cli:haiku", "openai-compat:local"][s % 3],
                        "steps": [step()]}}

for s in range(SESSIONS):
    messages, annotations = [], []
    size, m = 0, 0
    while size < 100_000:
        named = [s + m * CITED] if s < CITED and s + m * CITED < NODES else []
        words = " ".join(rng.choice(["cell", "market", "force", "empire", "water", "price", "energy"])
                         for _ in range(REPLY // 6))
        text = " ".join(name(k) for k in named) + " " + words
        messages.append({"role": "user", "id": "u%d" % m, "content": "and then?",
                         "timestamp": "2025-03-01T10:00:00.000Z"})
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
    runs = [{"startedAt": "2025-03-%02dT10:00:%02d.000Z#%d" % (1 + r * 9, s % 60, s * 3 + r),
             "at": "2025-03-%02dT10:05:00.000Z" % (1 + r * 9), "durationMs": 300000,
             "stats": {"parts": 1, "nodesAppended": 4}, "stages": stages(s + r)} for r in range(3)]
    record = {"id": chat_id(s), "title": "Session %d" % s, "createdAt": "2025-03-01T10:00:00.000Z",
              "updatedAt": "2025-03-01T10:00:00.000Z", "messages": messages, "annotations": annotations,
              "extractions": runs}
    with open(os.path.join(root, "chats", chat_id(s) + ".json"), "w") as f:
        json.dump(record, f)

with open(os.path.join(root, "graph", "nodes.jsonl"), "w") as f:
    for k in range(NODES):
        s = k % CITED
        node = {"id": "prop_%d" % k, "name": name(k), "statement": "Statement about %s." % name(k),
                "createdAt": "2025-03-01T10:00:00.000Z",
                "provenance": [{"chatId": chat_id(s), "messageId": "m%d" % (k // CITED)},
                               {"chatId": chat_id(rng.randrange(CITED)), "messageId": "m0"}]}
        f.write(json.dumps(node) + "\n")

with open(os.path.join(root, "graph", "chains.jsonl"), "w") as f:
    for c in range(CHAINS):
        conclusion = rng.randrange(1, NODES)
        premises = sorted({rng.randrange(conclusion) for _ in range(rng.randint(1, 3))})
        f.write(json.dumps({"id": "arg_%d" % c, "premises": ["prop_%d" % p for p in premises],
                            "conclusion": "prop_%d" % conclusion, "relation": rng.choice(RELATIONS),
                            "provenance": [{"chatId": chat_id(c % CITED), "messageId": "m0"}]}) + "\n")

with open(os.path.join(root, "graph", "sources.json"), "w") as f:
    json.dump({"src_%016x" % i: {"id": "src_%016x" % i, "filePath": "notes/week%d.md" % i,
                                 "importedAt": "2025-03-01T10:00:00.000Z"}
               for i in range(2)}, f)

with open(os.path.join(root, "graph", "positions.json"), "w") as f:
    json.dump({"positions": {"prop_%d" % k: {"x": rng.uniform(-900, 900), "y": rng.uniform(-900, 900)}
                             for k in sorted(range(NODES), key=lambda k: "prop_%d" % k)},
               "layout": "radial-depth-1", "updatedAt": "2025-03-01T10:00:00.000Z"}, f)

entry = lambda k: {"strength": k % 6, "lastReviewed": None, "nextDue": "2025-03-%02dT10:00:00.000Z" % (1 + k % 28),
                   "seeded": "existing", "seededAt": "2025-03-01T10:00:00.000Z", "history": []}
with open(os.path.join(root, "review.json"), "w") as f:
    json.dump({"version": 1, "initializedAt": "2025-03-01T10:00:00.000Z",
               "nodes": {"prop_%d" % k: entry(k) for k in sorted(range(NODES), key=lambda k: "prop_%d" % k)},
               "exams": [], "openSession": None}, f)
