#!/usr/bin/env python3
"""Generate the transcripts that are hardest on memory while staying inside every limit.

  gen_hostile_transcripts.py SHAPE OUT [--home HOME]

Shapes (each file stays below 64 MiB and 1,000,000 records, so the parser must read it whole):
  tiny-records   Claude Code: 999,000 short user records, one message each.
  empty-objects  Claude Code: 15 assistant records whose tool input holds 1.3 million `{}`.
  codex-messages Codex: a rollout of 520,000 short user and assistant messages.
Run `vellumry-bench parse claude_code|codex OUT` on the result: it prints peak memory over the
file size and the limit (twice the file plus 64 MiB). With --home, the file is also linked into
HOME where the product keeps its sessions, for `vellumry-bench scan --home HOME --data DIR`
(peak memory of the whole scan: `/usr/bin/time -v`, or the scan's own peak_rss_kb).
Standard library only; deterministic.
"""

import argparse
import json
import os


def tiny_records(out):
    count = 999_000
    with open(out, "w", encoding="utf-8") as f:
        for i in range(count):
            f.write('{"type":"user","sessionId":"s","message":{"content":"m%d"}}\n' % (i % 1000))
    return {"records": count}


def empty_objects(out):
    lines = 15
    objects = 1_300_000
    payload = ",".join(["{}"] * objects)
    with open(out, "w", encoding="utf-8") as f:
        for i in range(lines):
            f.write('{"type":"assistant","sessionId":"s","message":{"content":[{"type":"tool_use",'
                    '"id":"t%d","name":"Edit","input":{"edits":[%s]}}]}}\n' % (i, payload))
    return {"records": lines, "empty_objects_per_record": objects}


def codex_messages(out):
    count = 520_000
    with open(out, "w", encoding="utf-8") as f:
        f.write(json.dumps({"timestamp": "2025-03-01T09:00:00Z", "type": "session_meta",
                            "payload": {"id": "sess-hostile", "timestamp": "2025-03-01T09:00:00Z",
                                        "cwd": "/home/u/proj", "originator": "codex_cli_rs"}},
                           separators=(",", ":")) + "\n")
        for i in range(count):
            role, kind = ("user", "input_text") if i % 2 == 0 else ("assistant", "output_text")
            f.write('{"type":"response_item","payload":{"type":"message","role":"%s",'
                    '"content":[{"type":"%s","text":"m%d"}]}}\n' % (role, kind, i % 1000))
    return {"records": count + 1}


SHAPES = {"tiny-records": tiny_records, "empty-objects": empty_objects, "codex-messages": codex_messages}

# Where each shape's file lies below a home, as the agent would have written it.
HOME_PLACES = {
    "tiny-records": os.path.join(".claude", "projects", "p", "s.jsonl"),
    "empty-objects": os.path.join(".claude", "projects", "p", "s.jsonl"),
    "codex-messages": os.path.join(".codex", "sessions", "2025", "03", "01",
                                   "rollout-2025-03-01T09-00-00-sess-hostile.jsonl"),
}


def place_in_home(shape, out, home):
    target = os.path.join(home, HOME_PLACES[shape])
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.lexists(target):
        os.remove(target)
    try:
        os.link(out, target)
    except OSError:  # another file system: a copy will do
        with open(out, "rb") as source, open(target, "wb") as copy:
            copy.write(source.read())
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("shape", choices=sorted(SHAPES))
    parser.add_argument("out")
    parser.add_argument("--home", help="also place the file below this home for a scan")
    args = parser.parse_args()
    counts = SHAPES[args.shape](args.out)
    counts["bytes"] = os.path.getsize(args.out)
    if args.home:
        counts["home_file"] = place_in_home(args.shape, args.out, args.home)
    print(json.dumps(counts))


if __name__ == "__main__":
    main()
