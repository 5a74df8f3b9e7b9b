"""Writes 1,000 finished research job records of about 20 KB each into
<folder>/jobs, as the job store writes them (two-space indent, a final line
feed): a brief of prose with links and citations, ten sources, five cited
works, and the usage of twelve model calls."""
import json
import os
import random
import sys

WORDS = ("rubisco carbon fixation photosynthesis enzyme kinetics oxygenase chloroplast stroma "
         "calvin cycle ribulose bisphosphate affinity specificity temperature c4 plants bundle "
         "sheath mesophyll evolution — résumé naïve über").split()


def prose(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words))


def brief(rng):
    parts = ["Rubisco is slow because its active site cannot tell CO2 from O2 well \u2014 a summary."]
    for i in range(1, 13):
        parts.append(f"{i}. {prose(rng, 120)} ([source {i}](https://example.org/paper/{rng.randrange(10**6)})).")
    parts.append("Sources: " + prose(rng, 60))
    parts.append("Gaps: " + prose(rng, 40))
    return "\n\n".join(parts)


def cited(rng):
    return {
        "kind": "article",
        "title": prose(rng, 8).capitalize(),
        "authors": [{"given": "Ann", "family": "Lee"}, {"given": "Bo", "family": "Chen"}],
        "date": {"year": 2000 + rng.randrange(24)},
        "container": "Journal of Plant Physiology",
        "volume": str(rng.randrange(200)),
        "pages": f"{rng.randrange(500)}-{rng.randrange(500, 900)}",
        "doi": f"10.{rng.randrange(1000, 9999)}/jpp.{rng.randrange(10**6)}",
        "url": f"https://doi.org/10.1000/{rng.randrange(10**6)}",
    }


def step(rng):
    return {"inputTokens": rng.randrange(2000, 40000), "outputTokens": rng.randrange(50, 2000),
            "cacheReadTokens": rng.randrange(0, 30000), "cacheWriteTokens": rng.randrange(0, 3000)}


def record(rng, n):
    steps = [step(rng) for _ in range(12)]
    totals = {k: sum(s[k] for s in steps) for k in steps[0]}
    job_id = f"job_m{n:05d}{rng.randrange(36**3):x}_{rng.getrandbits(32):08x}"
    return {
        "id": job_id,
        "kind": "research",
        "chatId": f"chat_{n % 40:03d}",
        "toolCallId": f"toolu_{rng.getrandbits(64):016x}",
        "input": {"question": prose(rng, 12) + "?", "context": prose(rng, 30)},
        "status": "done",
        "activity": "finished",
        "delivery": {"kind": "result", "status": "delivered"},
        "result": {
            "brief": brief(rng),
            "sources": [{"title": prose(rng, 4), "url": f"https://example.org/p/{i}"} for i in range(10)],
            "citedSources": [cited(rng) for _ in range(5)],
        },
        "usage": {"model": "anthropic-api:claude-sonnet-4-5", "totals": totals, "steps": steps,
                  "stepCount": len(steps), "lastStep": steps[-1]},
        "createdAt": "2025-03-01T10:00:00.000Z",
        "updatedAt": "2025-03-01T10:04:12.345Z",
    }


def main():
    folder = os.path.join(sys.argv[1], "jobs")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(5)
    for n in range(1000):
        r = record(rng, n)
        with open(os.path.join(folder, r["id"] + ".json"), "w", encoding="utf-8") as f:
            f.write(json.dumps(r, indent=2, ensure_ascii=False) + "\n")


main()
