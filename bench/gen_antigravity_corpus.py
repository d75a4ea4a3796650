#!/usr/bin/env python3
"""Generate realistic AntiGravity data for vellumry-bench.

  gen_antigravity_corpus.py transcript OUT.jsonl [--mib 64] [--seed 1]
      one transcript of about MIB MiB (never above 64 MiB, the per-file source limit)
  gen_antigravity_corpus.py root OUT_DIR [--sessions 2000] [--mib 0.25] [--seed 1]
      a root laid out like ~/.gemini/antigravity-cli: conversation_summaries.db,
      conversations/<id>.db and brain/<id>/.system_generated/logs/transcript.jsonl

Steps mimic the agent tool: user inputs with a request block and a user-information block
naming the workspace, planner responses with text, thinking and tool calls, tool steps
(file views, commands, searches) answering them, and the odd system message. Standard library
only (sqlite3 included).
"""

import argparse
import datetime
import json
import os
import random
import sqlite3
import uuid

from corpus_text import SOURCE_LIMIT, paragraph, sentence

TOOLS = [("view_file", "VIEW_FILE"), ("run_command", "RUN_COMMAND"),
         ("grep_search", "GREP_SEARCH"), ("list_dir", "LIST_DIRECTORY"),
         ("replace_file_content", "CODE_ACTION"), ("search_web", "SEARCH_WEB")]


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond:06d}Z"


class Transcript:
    def __init__(self, rng, start, workspace):
        self.rng = rng
        self.t = start
        self.workspace = workspace
        self.step = 0

    def line(self, kind, **fields):
        self.t += datetime.timedelta(milliseconds=self.rng.randint(50, 4000))
        step = {"step_index": self.step, "type": kind, "created_at": stamp(self.t)}
        step.update(fields)
        self.step += 1
        return json.dumps(step, ensure_ascii=False, separators=(",", ":"))

    def turn(self):
        rng = self.rng
        request = paragraph(rng, rng.randint(1, 4))
        yield self.line("USER_INPUT", content=(
            "<USER_REQUEST>\n" + request + "\n</USER_REQUEST>\n<ADDITIONAL_METADATA>\n"
            "The current local time is " + stamp(self.t) + ".\n</ADDITIONAL_METADATA>\n"
            "<user_information>\nThe USER's OS version is linux.\nThe user has 1 active "
            "workspaces, each defined by a URI and a CorpusName.\n" + self.workspace +
            " -> file://" + self.workspace + "\n</user_information>"))
        if rng.random() < 0.05:
            yield self.line("SYSTEM_MESSAGE", content=sentence(rng, 12))
        for _ in range(rng.randint(1, 5)):
            calls = [rng.choice(TOOLS) for _ in range(rng.randint(1, 3))]
            yield self.line(
                "PLANNER_RESPONSE", content=paragraph(rng, rng.randint(0, 2)),
                thinking=paragraph(rng, rng.randint(1, 5)),
                tool_calls=[{"name": name, "args": {
                    "AbsolutePath": f"{self.workspace}/src/file_{rng.randint(0, 999)}.cpp",
                    "StartLine": 1, "EndLine": rng.randint(50, 800),
                    "toolSummary": sentence(rng, 4)}} for name, _ in calls])
            for _, step_type in calls:
                body = "\n".join(f"{n}: " + sentence(rng, 10)
                                 for n in range(rng.randint(3, 80)))
                yield self.line(step_type, content=body)
        yield self.line("PLANNER_RESPONSE", content=paragraph(rng, rng.randint(2, 8)))


def write_transcript(path, rng, target_bytes, start, workspace):
    """Writes whole turns until the next one would pass target_bytes."""
    transcript = Transcript(rng, start, workspace)
    written = 0
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        while True:
            lines = [line + "\n" for line in transcript.turn()]
            size = sum(len(line.encode()) for line in lines)
            if written + size > target_bytes and written > 0:
                break
            out.writelines(lines)
            written += size
    return written


def write_root(root, rng, sessions, mib, start):
    os.makedirs(os.path.join(root, "conversations"), exist_ok=True)
    db = sqlite3.connect(os.path.join(root, "conversation_summaries.db"))
    db.execute("CREATE TABLE IF NOT EXISTS conversation_summaries (conversation_id TEXT "
               "PRIMARY KEY, preview TEXT, workspace_uris TEXT, last_modified_time TEXT)")
    total = 0
    rows = []
    for n in range(sessions):
        cid = str(uuid.UUID(int=rng.getrandbits(128)))
        t = start + datetime.timedelta(minutes=41 * n)
        workspace = f"/home/dev/projects/p{n % 40}"
        with open(os.path.join(root, "conversations", cid + ".db"), "wb") as conv:
            conv.write(os.urandom(rng.randint(4096, 65536)))
        transcript = os.path.join(root, "brain", cid, ".system_generated", "logs",
                                  "transcript.jsonl")
        target = int(mib * 1024 * 1024 * rng.uniform(0.2, 1.8))
        total += write_transcript(transcript, rng, max(target, 4096), t, workspace)
        if n % 10 != 0:  # some conversations have no summary row
            rows.append((cid, sentence(rng, 8) if n % 7 else "   ",
                         json.dumps(["file://" + workspace.replace("p", "my%20p", 1)]),
                         t.strftime("%Y-%m-%d %H:%M:%S.%fZ")))
    db.executemany("INSERT OR REPLACE INTO conversation_summaries VALUES (?, ?, ?, ?)", rows)
    db.commit()
    db.close()
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=["transcript", "root"])
    parser.add_argument("out")
    parser.add_argument("--mib", type=float, default=None)
    parser.add_argument("--sessions", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    start = datetime.datetime(2025, 3, 1, 9, 0, 0, tzinfo=datetime.timezone.utc)
    if args.kind == "transcript":
        target = min(int((args.mib or 64) * 1024 * 1024), SOURCE_LIMIT)
        size = write_transcript(args.out, rng, target, start, "/home/dev/projects/vellum")
        print(json.dumps({"path": args.out, "bytes": size}))
        return
    mib = args.mib if args.mib is not None else 0.25
    total = write_root(args.out, rng, args.sessions, mib, start)
    print(json.dumps({"root": args.out, "sessions": args.sessions, "bytes": total}))


if __name__ == "__main__":
    main()
