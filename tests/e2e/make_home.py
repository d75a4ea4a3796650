#!/usr/bin/env python3
"""Write the small home that the end-to-end journeys scan.

  make_home.py HOME

The bench generators write the bulk (small Claude Code, Codex and AntiGravity sessions, seeded,
so every run gets the same home); two Claude Code sessions with known content are added for the
journeys to find: a title, a tool call and its result, an English word and a Chinese phrase that
occur nowhere else. Prints one JSON line with what was written, which the journeys read.
"""

import datetime
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import gen_agent_store  # noqa: E402

# How many generated sessions of each product, each about SESSION_BYTES of transcript.
GENERATED = {"claude_code": 14, "codex": 12, "antigravity": 8}
SESSION_BYTES = 6 * 1024

KNOWN_TITLE = "Lighthouse keeper notes"
KNOWN_CWD = "/home/dev/projects/lighthouse"
ENGLISH_WORD = "zephyrquartz"
CHINESE_PHRASE = "灯塔守护者"
TOOL_NAME = "Bash"


def known_session(path, rng, start, user_text, assistant_text, title=None):
    transcript = gen_agent_store.ClaudeTranscript(rng, start, KNOWN_CWD, 0.0)
    lines = list(transcript.header())
    lines.append(transcript.record("user", message={"role": "user", "content": user_text}))
    if title:
        lines.append(json.dumps({"type": "ai-title", "sessionId": transcript.session_id, "aiTitle": title},
                                ensure_ascii=False, separators=(",", ":")))
    tool_id = "toolu_%024x" % rng.getrandbits(96)
    lines.append(transcript.record("assistant", message={
        "id": "msg_%024x" % rng.getrandbits(96), "type": "message", "role": "assistant",
        "model": "claude-sonnet-4-5", "stop_reason": "tool_use",
        "content": [{"type": "tool_use", "id": tool_id, "name": TOOL_NAME,
                     "input": {"command": "ls lantern", "description": "List the lantern folder"}}]}))
    lines.append(transcript.record("user", message={"role": "user", "content": [{
        "type": "tool_result", "tool_use_id": tool_id, "content": "lens.txt\nwick.txt", "is_error": False}]}))
    lines.append(transcript.record("assistant", message={
        "id": "msg_%024x" % rng.getrandbits(96), "type": "message", "role": "assistant",
        "model": "claude-sonnet-4-5", "stop_reason": "end_turn",
        "content": [{"type": "text", "text": assistant_text}]}))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write("\n".join(lines) + "\n")
    return transcript.session_id


def main():
    home = sys.argv[1]
    rng = random.Random(14)
    start = datetime.datetime(2025, 1, 6, 8, 30, 0, tzinfo=datetime.timezone.utc)
    claude_root = os.path.join(home, ".claude", "projects")
    gen_agent_store.gen_claude(claude_root, rng, [SESSION_BYTES] * GENERATED["claude_code"], start)
    gen_agent_store.gen_codex(os.path.join(home, ".codex", "sessions"), rng,
                              [SESSION_BYTES] * GENERATED["codex"], start)
    gen_agent_store.gen_antigravity(os.path.join(home, ".gemini", "antigravity-cli"), rng,
                                    [SESSION_BYTES] * GENERATED["antigravity"], start)

    project = os.path.join(claude_root, "-home-dev-projects-lighthouse")
    late = datetime.datetime(2025, 3, 2, 9, 0, 0, tzinfo=datetime.timezone.utc)
    known_session(os.path.join(project, "a1e0c0de-0000-4000-8000-000000000001.jsonl"), rng, late,
                  f"Please check the {ENGLISH_WORD} lantern log and summarise what the {CHINESE_PHRASE} wrote.",
                  "The lantern folder holds the lens and the wick notes.", title=KNOWN_TITLE)
    known_session(os.path.join(project, "a1e0c0de-0000-4000-8000-000000000002.jsonl"), rng,
                  late + datetime.timedelta(hours=1),
                  "What else is in the lantern folder?",
                  f"Only the {ENGLISH_WORD} notes from last week.")

    counts = dict(GENERATED)
    counts["claude_code"] += 2
    print(json.dumps({
        "home": home, "counts": counts, "total": sum(counts.values()),
        "known": {"title": KNOWN_TITLE, "cwd": KNOWN_CWD, "english": ENGLISH_WORD,
                  "chinese": CHINESE_PHRASE, "tool": TOOL_NAME,
                  "english_hits": 2, "chinese_hits": 1},
    }, ensure_ascii=False))


if __name__ == "__main__":
    main()
