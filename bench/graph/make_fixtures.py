"""Writes the map logs that bench/graph measures: for each size N, a graph
folder with N node lines (300-800 bytes each, about three lines per node id)
and N chain lines over those nodes. Deterministic: the same files every run."""
import json
import os
import random
import sys

WORDS = ("cell membrane protein energy gradient transport osmosis diffusion "
         "enzyme substrate binding site catalyst reaction rate equilibrium "
         "recursion induction proof lemma theorem invariant structure function "
         "market price demand supply elasticity argument premise conclusion").split()


def sentence(rng, lo, hi):
    text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(lo, hi)))
    return text[0].upper() + text[1:] + "."


def node_line(rng, i, ids):
    node = rng.choice(ids) if i >= len(ids) else ids[i]
    points = [{"chatId": f"chat_{rng.randint(0, 199)}", "messageId": f"msg_{rng.randint(0, 9999)}"}
              for _ in range(rng.randint(1, 3))]
    line = {
        "id": node,
        "name": sentence(rng, 2, 5),
        "statement": sentence(rng, 20, 70),
        "aliases": [sentence(rng, 2, 6) for _ in range(rng.randint(0, 3))],
        "createdAt": "2025-03-04T05:06:07.%03dZ" % rng.randint(0, 999),
        "provenance": points,
        "discipline": rng.choice(["biology", "chemistry", "mathematics", "economics"]),
    }
    return json.dumps(line, ensure_ascii=False, separators=(",", ":"))


def chain_line(rng, i, ids):
    premises = rng.sample(ids, rng.randint(1, 3))
    line = {
        "id": f"arg_{i:08x}",
        "premises": premises,
        "conclusion": rng.choice(ids),
        "provenance": [{"chatId": f"chat_{rng.randint(0, 199)}", "messageId": f"msg_{rng.randint(0, 9999)}"}],
        "createdAt": "2025-03-04T05:06:07.000Z",
    }
    if rng.random() < 0.3:
        line["topic"] = sentence(rng, 1, 3)
    if rng.random() < 0.3:
        line["relation"] = rng.choice(["supports", "contradicts", "respondsTo"])
    return json.dumps(line, separators=(",", ":"))


def write(folder, size):
    rng = random.Random(size)
    ids = [f"prop_{i:08x}_{rng.getrandbits(32):08x}" for i in range(size // 3)]
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "nodes.jsonl"), "w", encoding="utf-8") as out:
        for i in range(size):
            line = node_line(rng, i, ids)
            while not 300 <= len(line.encode()) <= 800:
                line = node_line(rng, i, ids)
            out.write(line + "\n")
    with open(os.path.join(folder, "chains.jsonl"), "w", encoding="utf-8") as out:
        for i in range(size):
            out.write(chain_line(rng, i, ids) + "\n")


if __name__ == "__main__":
    for n in (10000, 50000):
        write(os.path.join(sys.argv[1], f"graph-{n}"), n)
