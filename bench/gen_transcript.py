#!/usr/bin/env python3
"""Generate one transcript-like JSON-lines file for the reader benchmarks.

  gen_transcript.py OUT [--size 64M] [--kind claude_code|codex] [--seed 1]

Writes records until the file holds about SIZE bytes (suffixes K, M, G; it stays just below
SIZE, so a 64M file fits the default 64 MiB per-file limit). The records look like the agent's
own: many small messages and bookkeeping records, and long tool results (logs, listings, source
code) of a few KiB to about 1 MiB, with English and Simplified Chinese text. Prints one JSON line
with the counts. Standard library only; deterministic for a given seed.
"""

import argparse
import datetime
import json
import random
import sys
import uuid

from corpus_text import parse_size

ENGLISH = [
    "Let me look at the failing test first.",
    "The parser reads each line and hands the record to the visitor.",
    "I updated the configuration and reran the build; it passes now.",
    "This function returns early when the cache is empty, which hides the error.",
    "Could you check why the migration takes so long on large databases?",
    "The benchmark shows a regression of about twelve percent after the change.",
    "Here is the summary of what changed and why.",
]
CHINESE = [
    "我先看一下失败的测试用例。",
    "这个函数在缓存为空时会提前返回，从而掩盖了错误。",
    "请帮我检查一下为什么在大型数据库上迁移这么慢。",
    "我已经更新了配置并重新构建，现在测试通过了。",
    "下面是这次修改的内容和原因总结。",
    "日志显示连接在五秒后超时，需要增加重试。",
]
CODE_LINES = [
    "    for (std::size_t i = 0; i < count; ++i) total += values[i];",
    "def load_config(path):\n    with open(path, encoding='utf-8') as f:\n        return json.load(f)",
    "  if (!result) return std::unexpected(std::move(result.error()));",
    "const session = await client.fetchSession({ id, includeMessages: true });",
    "    SELECT id, title, updated_at FROM sessions WHERE project = ?1 ORDER BY updated_at DESC;",
    "2025-03-14T09:26:53.589Z INFO worker[3] indexed 1200 segments in 84 ms",
    "drwxr-xr-x  5 user user  4096 Mar 14 09:26 src",
    "error[E0502]: cannot borrow `state` as mutable because it is also borrowed as immutable",
]
TOOLS = ["Bash", "Read", "Edit", "Grep", "Glob", "Write", "TodoWrite"]


class Writer:
    def __init__(self, rng, kind):
        self.rng = rng
        self.kind = kind
        self.session_id = str(uuid.UUID(int=rng.getrandbits(128)))
        self.time = datetime.datetime(2025, 3, 14, 9, 0, tzinfo=datetime.timezone.utc)
        self.cwd = "/home/dev/projects/ledger-sync"
        self.parent = None

    def ident(self):
        return str(uuid.UUID(int=self.rng.getrandbits(128)))

    def stamp(self):
        self.time += datetime.timedelta(milliseconds=self.rng.randint(20, 40000))
        return self.time.isoformat(timespec="milliseconds").replace("+00:00", "Z")

    def prose(self, sentences):
        pool = CHINESE if self.rng.random() < 0.35 else ENGLISH
        return " ".join(self.rng.choice(pool) for _ in range(sentences))

    def tool_output(self):
        # Long-tailed: mostly a few KiB, sometimes hundreds of KiB, rarely about 1 MiB.
        roll = self.rng.random()
        target = 1500 if roll < 0.7 else 20000 if roll < 0.95 else 150000 if roll < 0.995 else 1000000
        target = int(target * self.rng.uniform(0.5, 1.5))
        lines, size = [], 0
        while size < target:
            line = self.rng.choice(CODE_LINES) if self.rng.random() < 0.85 else self.prose(1)
            lines.append(line)
            size += len(line.encode()) + 1
        return "\n".join(lines)

    # Claude Code records.
    def claude_common(self, kind):
        record = {
            "parentUuid": self.parent,
            "isSidechain": False,
            "userType": "external",
            "cwd": self.cwd,
            "sessionId": self.session_id,
            "version": "1.0.51",
            "gitBranch": "main",
            "type": kind,
            "uuid": self.ident(),
            "timestamp": self.stamp(),
        }
        self.parent = record["uuid"]
        return record

    def claude_turn(self):
        records = []
        user = self.claude_common("user")
        user["message"] = {"role": "user", "content": self.prose(self.rng.randint(1, 4))}
        records.append(user)
        for _ in range(self.rng.randint(0, 4)):
            call_id = "toolu_" + self.ident().replace("-", "")[:24]
            tool = self.rng.choice(TOOLS)
            assistant = self.claude_common("assistant")
            assistant["message"] = {
                "id": "msg_" + self.ident().replace("-", "")[:24],
                "type": "message",
                "role": "assistant",
                "model": "claude-sonnet-4-20250514",
                "content": [
                    {"type": "text", "text": self.prose(self.rng.randint(1, 3))},
                    {"type": "tool_use", "id": call_id, "name": tool,
                     "input": {"command": "grep -rn 'visit_json_lines' src/", "description": self.prose(1)}},
                ],
                "stop_reason": "tool_use",
                "usage": {"input_tokens": self.rng.randint(10, 9000), "output_tokens": self.rng.randint(10, 900),
                          "cache_read_input_tokens": self.rng.randint(0, 90000)},
            }
            records.append(assistant)
            output = self.tool_output()
            result = self.claude_common("user")
            result["message"] = {"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": call_id, "content": output, "is_error": False}]}
            result["toolUseResult"] = {"stdout": output[:2000], "stderr": "", "interrupted": False}
            records.append(result)
        answer = self.claude_common("assistant")
        answer["message"] = {"role": "assistant", "model": "claude-sonnet-4-20250514",
                             "content": [{"type": "text", "text": self.prose(self.rng.randint(2, 8))}]}
        records.append(answer)
        if self.rng.random() < 0.2:
            records.append({"type": "file-history-snapshot", "messageId": self.ident(),
                            "snapshot": {"trackedFileBackups": {}, "timestamp": self.stamp()}})
        if self.rng.random() < 0.05:
            records.append({"type": "ai-title", "sessionId": self.session_id, "aiTitle": self.prose(1)[:60]})
        return records

    # Codex rollout records.
    def codex_item(self, payload):
        return {"timestamp": self.stamp(), "type": "response_item", "payload": payload}

    def codex_turn(self):
        records = [
            {"timestamp": self.stamp(), "type": "turn_context",
             "payload": {"cwd": self.cwd, "approval_policy": "on-request", "model": "gpt-5-codex"}},
            self.codex_item({"type": "message", "role": "user",
                             "content": [{"type": "input_text", "text": self.prose(self.rng.randint(1, 4))}]}),
        ]
        for _ in range(self.rng.randint(0, 4)):
            call_id = "call_" + self.ident().replace("-", "")[:22]
            arguments = json.dumps({"command": ["bash", "-lc", "rg -n 'snapshot' src"], "workdir": self.cwd})
            records.append(self.codex_item({"type": "function_call", "name": "shell",
                                            "arguments": arguments, "call_id": call_id}))
            output = json.dumps({"output": self.tool_output(), "metadata": {"exit_code": 0}},
                                ensure_ascii=False)
            records.append(self.codex_item({"type": "function_call_output", "call_id": call_id,
                                            "output": output}))
        records.append(self.codex_item({"type": "message", "role": "assistant",
                                        "content": [{"type": "output_text", "text": self.prose(4)}]}))
        records.append({"timestamp": self.stamp(), "type": "event_msg",
                        "payload": {"type": "token_count", "info": {"total_tokens": self.rng.randint(100, 99999)}}})
        return records

    def header(self):
        if self.kind == "codex":
            return [{"timestamp": self.stamp(), "type": "session_meta",
                     "payload": {"id": self.session_id, "timestamp": self.stamp(), "cwd": self.cwd,
                                 "originator": "codex_cli_rs", "cli_version": "0.46.0"}}]
        return [{"type": "summary", "summary": self.prose(1), "leafUuid": self.ident()}]

    def turn(self):
        return self.codex_turn() if self.kind == "codex" else self.claude_turn()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--size", default="64M")
    parser.add_argument("--kind", choices=["claude_code", "codex"], default="claude_code")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    limit = parse_size(args.size)
    writer = Writer(random.Random(args.seed), args.kind)
    written = records = 0
    with open(args.out, "wb") as out:
        pending = writer.header()
        while True:
            for record in pending:
                line = (json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n").encode()
                if written + len(line) > limit:
                    print(json.dumps({"path": args.out, "kind": args.kind, "bytes": written, "records": records}))
                    return 0
                out.write(line)
                written += len(line)
                records += 1
            pending = writer.turn()


if __name__ == "__main__":
    sys.exit(main())
