#!/usr/bin/env python3
"""Generate one realistic Claude Code transcript for the adapter benchmarks.

  gen_claude_code_transcript.py OUT [--size 64M] [--seed 1]

Claude Code writes every content block of an assistant turn as its own record (thinking, text,
tool use), answers each tool use with a user record holding the tool result, and keeps a copy of
the result in "toolUseResult"; between turns it adds bookkeeping records (file-history snapshots,
system notes, queue operations) and, now and then, a title. So a large transcript is many small
records with a long tail of long tool results (file reads, build logs, listings) of a few KiB up
to about 1 MiB. The file stays just below SIZE, so a 64M file fits the default per-file limit.
Prints one JSON line with the counts. Standard library only; deterministic for a given seed.
"""

import argparse
import datetime
import json
import random
import uuid

from corpus_text import parse_size

ENGLISH = (
    "the parser reads each line and hands the record to the visitor so nothing is kept longer "
    "than it must be while the index is rebuilt from the catalogue and every session keeps its "
    "identifier across restarts because it is computed from the facts that define it"
).split()
CHINESE = [
    "我先看一下失败的测试用例。",
    "这个函数在缓存为空时会提前返回，从而掩盖了错误。",
    "请帮我检查一下为什么在大型数据库上迁移这么慢。",
    "下面是这次修改的内容和原因总结。",
]
CODE = [
    "    for (std::size_t i = 0; i < count; ++i) total += values[i];",
    "  if (!result) return std::unexpected(std::move(result.error()));",
    "const session = await client.fetchSession({ id, includeMessages: true });",
    "    SELECT id, title, updated_at FROM sessions WHERE project = ?1 ORDER BY updated_at DESC;",
    "2025-03-14T09:26:53.589Z INFO worker[3] indexed 1200 segments in 84 ms",
    "drwxr-xr-x  5 user user  4096 Mar 14 09:26 src",
    "\terror[E0502]: cannot borrow `state` as mutable because it is also borrowed as immutable",
    "\"path\": \"src/infrastructure/parsing/json.cpp\", \"line\": 212, \"severity\": \"warning\"",
]
TOOLS = ["Bash", "Read", "Edit", "Grep", "Glob", "Write", "TodoWrite"]


class Transcript:
    def __init__(self, rng):
        self.rng = rng
        self.session_id = str(uuid.UUID(int=rng.getrandbits(128)))
        self.time = datetime.datetime(2025, 3, 14, 9, 0, tzinfo=datetime.timezone.utc)
        self.cwd = "/home/dev/projects/ledger-sync"
        self.parent = None

    def ident(self):
        return str(uuid.UUID(int=self.rng.getrandbits(128)))

    def stamp(self):
        self.time += datetime.timedelta(milliseconds=self.rng.randint(5, 20000))
        return self.time.isoformat(timespec="milliseconds").replace("+00:00", "Z")

    def words(self, count):
        if self.rng.random() < 0.25:
            return "".join(self.rng.choice(CHINESE) for _ in range(max(1, count // 12)))
        return " ".join(self.rng.choice(ENGLISH) for _ in range(count)).capitalize() + "."

    def tool_output(self):
        # Long-tailed: most results are short, some are logs or files, a few are huge.
        roll = self.rng.random()
        target = (200 if roll < 0.6 else 1500 if roll < 0.9 else 12000 if roll < 0.985
                  else 120000 if roll < 0.998 else 700000)
        target = int(target * self.rng.uniform(0.5, 1.5))
        lines, size = [], 0
        while size < target:
            line = self.rng.choice(CODE) if self.rng.random() < 0.85 else self.words(12)
            lines.append(line)
            size += len(line.encode()) + 1
        return "\n".join(lines)

    def common(self, kind, **fields):
        record = {"parentUuid": self.parent, "isSidechain": False, "userType": "external",
                  "cwd": self.cwd, "sessionId": self.session_id, "version": "1.0.51",
                  "gitBranch": "main", "type": kind}
        record.update(fields)
        record["uuid"] = self.ident()
        record["timestamp"] = self.stamp()
        self.parent = record["uuid"]
        return record

    def assistant_block(self, message_id, block):
        return self.common("assistant", requestId="req_" + message_id[4:], message={
            "id": message_id, "type": "message", "role": "assistant",
            "model": "claude-sonnet-4-20250514", "content": [block], "stop_reason": None,
            "usage": {"input_tokens": self.rng.randint(4, 9000), "output_tokens": self.rng.randint(1, 900),
                      "cache_read_input_tokens": self.rng.randint(0, 90000)}})

    def turn(self):
        records = []
        if self.rng.random() < 0.1:
            records.append(self.common("user", isMeta=True, message={
                "role": "user", "content": "<local-command-stdout>Compacted</local-command-stdout>"}))
        records.append(self.common("user", message={"role": "user", "content": self.words(self.rng.randint(8, 60))}))
        for _ in range(self.rng.randint(1, 8)):
            message_id = "msg_" + self.ident().replace("-", "")[:24]
            if self.rng.random() < 0.6:
                records.append(self.assistant_block(message_id, {
                    "type": "thinking", "thinking": self.words(self.rng.randint(10, 120)),
                    "signature": self.ident().replace("-", "") * 4}))
            if self.rng.random() < 0.7:
                records.append(self.assistant_block(message_id, {"type": "text", "text": self.words(self.rng.randint(5, 40))}))
            call_id = "toolu_" + self.ident().replace("-", "")[:24]
            tool = self.rng.choice(TOOLS)
            records.append(self.assistant_block(message_id, {
                "type": "tool_use", "id": call_id, "name": tool,
                "input": {"command": "rg -n 'visit_json_lines' src/", "description": self.words(6)}}))
            output = self.tool_output()
            if tool == "Read":
                copy = {"type": "text", "file": {"filePath": self.cwd + "/src/main.cpp", "content": output,
                                                 "numLines": output.count("\n") + 1}}
            elif tool == "Bash":
                copy = {"stdout": output, "stderr": "", "interrupted": False, "isImage": False}
            else:
                copy = {"type": "update", "filePath": self.cwd + "/src/main.cpp", "structuredPatch": []}
            records.append(self.common("user", message={"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": call_id, "content": output, "is_error": False}]},
                toolUseResult=copy))
        records.append(self.assistant_block("msg_" + self.ident().replace("-", "")[:24],
                                            {"type": "text", "text": self.words(self.rng.randint(20, 120))}))
        records.append(self.common("system", subtype="stop_hook_summary", content="Stop hooks ran", level="info"))
        if self.rng.random() < 0.3:
            records.append({"type": "file-history-snapshot", "messageId": self.ident(), "isSnapshotUpdate": False,
                            "snapshot": {"messageId": self.ident(), "trackedFileBackups": {}, "timestamp": self.stamp()}})
        if self.rng.random() < 0.1:
            records.append({"type": "queue-operation", "operation": "enqueue", "sessionId": self.session_id,
                            "timestamp": self.stamp(), "content": self.words(10)})
        if self.rng.random() < 0.03:
            records.append({"type": "ai-title", "sessionId": self.session_id, "aiTitle": self.words(6)})
        return records


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--size", default="64M")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    limit = parse_size(args.size)
    transcript = Transcript(random.Random(args.seed))
    written = records = 0
    with open(args.out, "wb") as out:
        full = False
        while not full:
            for record in transcript.turn():
                line = (json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n").encode()
                if written + len(line) > limit:
                    full = True
                    break
                out.write(line)
                written += len(line)
                records += 1
    print(json.dumps({"path": args.out, "bytes": written, "records": records,
                      "session_id": transcript.session_id}))


if __name__ == "__main__":
    main()
