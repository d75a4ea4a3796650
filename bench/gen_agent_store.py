#!/usr/bin/env python3
"""Generate a realistic fake HOME holding the session stores of all three agent tools.

  gen_agent_store.py HOME [--size 1G] [--seed 7] [--large 3] [--oversize 0] [--median-session 250K]
                     [--prose mixed|small-vocabulary] [--stock-replies N [--stock-spread]]
                     [--old-ties N]
  gen_agent_store.py HOME --empty-files N
  gen_agent_store.py HOME --tiny-sessions N

Writes HOME/.claude/projects/<project>/<session>.jsonl, HOME/.codex/sessions/YYYY/MM/DD/
rollout-*.jsonl and HOME/.gemini/antigravity-cli (summary database, conversation files and
transcripts) until about SIZE bytes of transcripts exist (suffixes K, M, G; default 1G).
About 45% of the bytes go to Claude Code, 35% to Codex and 20% to AntiGravity. Session sizes
follow a long-tailed distribution (most sessions are a few hundred KiB, a few are tens of MiB);
--large files of each product are placed just below the 64 MiB per-file limit, and --oversize
files just above it (those fail to parse, as they do for real users). Text mixes English and
Simplified Chinese; tool outputs are long. With --prose small-vocabulary the messages' text
comes from a small vocabulary in which each word is in a fixed share of the messages (common
words in 15-45%, rare ones in 1-2%; see corpus_text.py), as words spread in real histories,
instead of a few dozen words found in nearly every message. Prints one JSON line with the counts.
--empty-files N writes only N empty Claude Code transcripts (unique names, 1,000 per project
folder), each of which fails to parse: the home of a scan whose every session records an error.
--tiny-sessions N writes N valid Claude Code transcripts of one user and one assistant message
laid out the same way, the home such a scan is measured against.
--old-ties N adds N Claude Code sessions answered by one line word for word ("Redeployed the
staging build."), dated a year before everything else: a tie that a search ordering ties by time
finds behind every newer message.
--stock-replies N adds N Claude Code sessions of 36 short messages each, taken word for word from a
few stock lines as agents repeat them ("Let me run the tests first."): thousands of messages
that score exactly alike for their words, the ties a search must order by time. They follow the
other sessions in time and are stored apart from them. With --stock-spread the same stock lines
(N x 36 messages, so about as many rows per line) are written into the other Claude Code sessions
instead, a few at the end of each, as agents repeat them in every session: each tie's rows then lie
among the whole history's, in time and in where the index stores them.
Standard library only. Codex and AntiGravity transcripts come from the generators beside this
file; Claude Code transcripts are written here.
"""

import argparse
import datetime
import json
import math
import os
import random
import sqlite3
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus_text  # noqa: E402
from corpus_text import SOURCE_LIMIT, parse_size  # noqa: E402
import gen_antigravity_corpus  # noqa: E402
import gen_codex_corpus  # noqa: E402

EN = (
    "we need to make sure the scanner never writes into the agent folders and that every read "
    "stays bounded by the parsing limits so a corrupt transcript cannot exhaust memory the "
    "failing test shows the revision is recomputed after the file was touched which means the "
    "session is parsed again please refactor the catalogue pass into smaller functions and add "
    "a regression test for the duplicate session ids what happens when the rollout is appended "
    "while we hash it the benchmark should print the floors and ratios next to the totals "
    "latency throughput database transaction checkpoint cancel worker thread index segment "
    "query tokenizer trigram unicode normalisation migration schema version compatibility "
    "export markdown document heading paragraph table footnote attachment image evidence"
).split()
ZH = [
    "请帮我检查这个函数为什么在大文件上变慢", "扫描完成后索引里应该只有用户和助手的消息",
    "这个测试在持续集成里偶尔失败", "我们需要在解析之前先比较源文件的修订号",
    "把错误信息改成结构化的格式", "数据库连接锁必须在整个操作期间持有",
    "会话列表按最近更新时间排序", "导出的文档需要包含标题和工作目录",
    "如果文件在解析过程中被追加就记录一个警告", "取消请求只在检查点生效",
    "搜索两个汉字的词也要能找到结果", "内存占用不能随着存储的大小增长",
]
TOOLS = ["Bash", "Read", "Edit", "Grep", "Glob", "Write", "TodoWrite"]


def english(rng, words):
    text = " ".join(rng.choice(EN) for _ in range(words))
    return text[0].upper() + text[1:] + rng.choice([".", "?", ".", "!"])


def chinese(rng, sentences):
    return "，".join(rng.choice(ZH) for _ in range(sentences)) + "。"


def prose(rng, sentences, chinese_share):
    vocabulary = corpus_text.small_vocabulary()
    if vocabulary is not None:
        return vocabulary.message(rng)
    parts = []
    for _ in range(sentences):
        if rng.random() < chinese_share:
            parts.append(chinese(rng, rng.randint(1, 3)))
        else:
            parts.append(english(rng, rng.randint(6, 22)))
    return " ".join(parts)


def tool_output(rng, lines):
    out = []
    for n in range(lines):
        kind = rng.random()
        if kind < 0.5:
            out.append(f"src/module_{rng.randint(0, 300)}/file_{rng.randint(0, 999)}.cpp:"
                       f"{rng.randint(1, 2000)}:  " + english(rng, rng.randint(4, 14)))
        elif kind < 0.8:
            out.append(f"[{n:05d}] " + "%x" % rng.getrandbits(128) + " " + english(rng, 6))
        else:
            out.append("    " + chinese(rng, 1))
    return "\n".join(out)


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


class ClaudeTranscript:
    """Records as Claude Code writes them: user and assistant messages with tool use, tool
    results as user records, titles and bookkeeping records."""

    def __init__(self, rng, start, cwd, chinese_share):
        self.rng = rng
        self.t = start
        self.cwd = cwd
        self.session_id = str(uuid.UUID(int=rng.getrandbits(128)))
        self.parent = None
        self.zh = chinese_share

    def record(self, kind, **fields):
        self.t += datetime.timedelta(milliseconds=self.rng.randint(40, 5000))
        own = str(uuid.UUID(int=self.rng.getrandbits(128)))
        rec = {"parentUuid": self.parent, "isSidechain": False, "userType": "external",
               "cwd": self.cwd, "sessionId": self.session_id, "version": "1.0.98",
               "gitBranch": "main", "type": kind, "uuid": own, "timestamp": stamp(self.t)}
        rec.update(fields)
        self.parent = own
        return json.dumps(rec, ensure_ascii=False, separators=(",", ":"))

    def header(self):
        # Named after the session rather than drawn, so a seed gives the same files and the
        # draws that follow stay as they were.
        snapshot_id = str(uuid.uuid5(uuid.NAMESPACE_OID, self.session_id))
        yield json.dumps({"type": "file-history-snapshot", "messageId": snapshot_id,
                          "snapshot": {"trackedFileBackups": {}}, "isSnapshotUpdate": False},
                         separators=(",", ":"))

    def turn(self, first):
        rng = self.rng
        request = prose(rng, rng.randint(1, 5), self.zh)
        yield self.record("user", message={"role": "user", "content": request})
        if first and rng.random() < 0.6:
            yield json.dumps({"type": "ai-title", "sessionId": self.session_id,
                              "aiTitle": prose(rng, 1, self.zh)[:80]},
                             ensure_ascii=False, separators=(",", ":"))
        for _ in range(rng.randint(1, 7)):
            tool_id = "toolu_%024x" % rng.getrandbits(96)
            tool = rng.choice(TOOLS)
            content = []
            if rng.random() < 0.5:
                content.append({"type": "thinking", "thinking": prose(rng, 3, self.zh),
                                "signature": "%x" % rng.getrandbits(512)})
            if rng.random() < 0.6:
                content.append({"type": "text", "text": prose(rng, rng.randint(1, 3), self.zh)})
            content.append({"type": "tool_use", "id": tool_id, "name": tool, "input": {
                "command": rng.choice(["cmake --build build -j2", "ctest -R scan",
                                       "git diff --stat", "rg -n TaskContext src"]),
                "file_path": f"{self.cwd}/src/file_{rng.randint(0, 999)}.cpp",
                "description": english(rng, 5)}})
            yield self.record("assistant", message={
                "id": "msg_%024x" % rng.getrandbits(96), "type": "message",
                "role": "assistant", "model": "claude-sonnet-4-5", "content": content,
                "stop_reason": "tool_use",
                "usage": {"input_tokens": rng.randint(10, 9000),
                          "output_tokens": rng.randint(10, 3000)}})
            lines = rng.randint(5, 400) if rng.random() < 0.9 else rng.randint(1000, 6000)
            yield self.record("user", message={"role": "user", "content": [{
                "type": "tool_result", "tool_use_id": tool_id,
                "content": tool_output(rng, lines), "is_error": rng.random() < 0.05}]},
                toolUseResult={"stdout": "", "stderr": "", "interrupted": False})
        yield self.record("assistant", message={
            "id": "msg_%024x" % rng.getrandbits(96), "type": "message", "role": "assistant",
            "model": "claude-sonnet-4-5",
            "content": [{"type": "text", "text": prose(rng, rng.randint(2, 12), self.zh)}],
            "stop_reason": "end_turn"})
        if rng.random() < 0.1:
            yield self.record("system", content="Conversation compacted", level="info")


def write_claude(path, rng, target, start, cwd, chinese_share, stock=None, stock_messages=0):
    transcript = ClaudeTranscript(rng, start, cwd, chinese_share)
    # Claude Code names a conversation's file after its session id.
    path = os.path.join(os.path.dirname(path), transcript.session_id + ".jsonl")
    written = 0
    first = True
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for line in transcript.header():
            out.write(line + "\n")
            written += len(line.encode()) + 1
        while True:
            lines = [line + "\n" for line in transcript.turn(first)]
            size = sum(len(line.encode()) for line in lines)
            if written + size > target and not first:
                break
            out.writelines(lines)
            written += size
            first = False
        if stock_messages:
            # Drawn from their own generator, so the session's own draws stay as they were.
            transcript.rng = stock
            for line in stock_lines(transcript, stock, stock_messages):
                out.write(line + "\n")
                written += len(line.encode()) + 1
    return written


MEDIAN_SESSION_BYTES = 250 * 1024


def session_size(rng, budget_left):
    # Long tail: median ~250 KiB (--median-session), a tail into tens of MiB, never above the
    # per-file limit.
    size = int(math.exp(rng.gauss(math.log(MEDIAN_SESSION_BYTES), 1.3)))
    return max(8 * 1024, min(size, 40 * 1024 * 1024, max(budget_left, 8 * 1024)))


def plan(rng, budget, large, oversize):
    """Sizes of the sessions of one product: `large` near the limit, `oversize` above it,
    then long-tailed sizes until the budget is spent."""
    sizes = [SOURCE_LIMIT - rng.randint(1, 6) * 512 * 1024 for _ in range(large)]
    sizes += [SOURCE_LIMIT + rng.randint(1, 4) * 1024 * 1024 for _ in range(oversize)]
    left = budget - sum(sizes)
    while left > 0:
        size = session_size(rng, left)
        sizes.append(size)
        left -= size
    rng.shuffle(sizes)
    return sizes


def gen_claude(root, rng, sizes, start, stock_messages=0, stock=None):
    """The sessions of `sizes`; `stock_messages` stock lines spread evenly over their ends."""
    total = 0
    for n, size in enumerate(sizes):
        project = f"-home-dev-projects-p{n % 23}"
        t = start + datetime.timedelta(minutes=53 * n)
        rng.getrandbits(128)  # drawn as before, so a seed still gives the same transcripts
        path = os.path.join(root, project, "session.jsonl")
        tail = stock_messages * (n + 1) // len(sizes) - stock_messages * n // len(sizes)
        total += write_claude(path, rng, size, t, f"/home/dev/projects/p{n % 23}",
                              0.5 if n % 3 == 0 else 0.08, stock, tail)
    return total


def gen_codex(root, rng, sizes, start):
    total = 0
    for n, size in enumerate(sizes):
        t = start + datetime.timedelta(minutes=37 * n)
        folder = os.path.join(root, t.strftime("%Y"), t.strftime("%m"), t.strftime("%d"))
        os.makedirs(folder, exist_ok=True)
        name = "rollout-" + t.strftime("%Y-%m-%dT%H-%M-%S") + f"-{n:06d}.jsonl"
        total += gen_codex_corpus.write_rollout(os.path.join(folder, name), rng, size, t,
                                                f"/home/dev/projects/p{n % 40}")
    return total


def gen_antigravity(root, rng, sizes, start):
    os.makedirs(os.path.join(root, "conversations"), exist_ok=True)
    db = sqlite3.connect(os.path.join(root, "conversation_summaries.db"))
    db.execute("CREATE TABLE IF NOT EXISTS conversation_summaries (conversation_id TEXT "
               "PRIMARY KEY, preview TEXT, workspace_uris TEXT, last_modified_time TEXT)")
    total = 0
    rows = []
    for n, size in enumerate(sizes):
        cid = str(uuid.UUID(int=rng.getrandbits(128)))
        t = start + datetime.timedelta(minutes=41 * n)
        workspace = f"/home/dev/projects/p{n % 40}"
        with open(os.path.join(root, "conversations", cid + ".db"), "wb") as conv:
            conv.write(rng.randbytes(rng.randint(4096, 32768)))
        transcript = os.path.join(root, "brain", cid, ".system_generated", "logs",
                                  "transcript.jsonl")
        total += gen_antigravity_corpus.write_transcript(transcript, rng, size, t, workspace)
        if n % 10 != 0:
            rows.append((cid, prose(rng, 1, 0.3)[:90], json.dumps(["file://" + workspace]),
                         t.strftime("%Y-%m-%d %H:%M:%S.%fZ")))
    db.executemany("INSERT OR REPLACE INTO conversation_summaries VALUES (?, ?, ?, ?)", rows)
    db.commit()
    db.close()
    return total


FILES_PER_PROJECT = 1000


def gen_claude_small(root, count, tiny):
    """`count` Claude Code transcripts, FILES_PER_PROJECT per project folder: empty files, or
    (tiny) one user message and one assistant answer each."""
    start = datetime.datetime(2025, 1, 6, 8, 30, 0, tzinfo=datetime.timezone.utc)
    written = 0
    for n in range(count):
        project = os.path.join(root, f"-home-dev-projects-p{n // FILES_PER_PROJECT}")
        if n % FILES_PER_PROJECT == 0:
            os.makedirs(project, exist_ok=True)
        session_id = str(uuid.UUID(int=n + 1))
        text = ""
        if tiny:
            t = start + datetime.timedelta(minutes=n)
            common = {"sessionId": session_id, "cwd": f"/home/dev/projects/p{n // FILES_PER_PROJECT}"}
            question = {"role": "user", "content": f"question {n}: why does the scan slow down"}
            answer = {"role": "assistant",
                      "content": [{"type": "text", "text": f"answer {n}: it rewrites the run record"}]}
            records = [
                dict(common, type="user", uuid=str(uuid.UUID(int=(1 << 64) + 2 * n + 1)),
                     timestamp=stamp(t), message=question),
                dict(common, type="assistant", uuid=str(uuid.UUID(int=(1 << 64) + 2 * n + 2)),
                     timestamp=stamp(t + datetime.timedelta(seconds=3)), message=answer),
            ]
            text = "".join(json.dumps(r, separators=(",", ":")) + "\n" for r in records)
        path = os.path.join(project, session_id + ".jsonl")
        with open(path, "w", encoding="utf-8", newline="\n") as out:
            out.write(text)
        written += len(text.encode())
    return {"sessions": count, "bytes": written}


STOCK_USER = [
    "run the tests", "fix the linker error", "update the README", "check the database migration",
    "再跑一遍测试", "更新 README。",
]
STOCK_ASSISTANT = [
    "Let me run the tests first.", "I'll check the linker flags.", "The database migration is done.",
    "Updated the README.", "已更新 README。", "Let me look at the database schema first.",
    "All tests pass now.", "I'll rerun the linker with verbose output.",
]
STOCK_MESSAGES = 36


def stock_lines(transcript, rng, count):
    """`count` records of the transcript's session, stock questions and answers in turn."""
    for m in range(count):
        if m % 2 == 0:
            yield transcript.record("user", message={"role": "user", "content": rng.choice(STOCK_USER)})
        else:
            yield transcript.record("assistant", message={
                "role": "assistant", "content": [{"type": "text", "text": rng.choice(STOCK_ASSISTANT)}]})


def gen_claude_stock(root, rng, count, start):
    """`count` Claude Code sessions of STOCK_MESSAGES messages each, every body one of the stock
    lines verbatim; times a minute or so apart, some sessions sharing their times exactly."""
    written = 0
    for n in range(count):
        project = os.path.join(root, f"-home-dev-stock-s{n // FILES_PER_PROJECT}")
        if n % FILES_PER_PROJECT == 0:
            os.makedirs(project, exist_ok=True)
        session_id = str(uuid.UUID(int=(2 << 64) + n))
        common = {"sessionId": session_id, "cwd": f"/home/dev/stock/s{n // FILES_PER_PROJECT}"}
        # Every tenth session repeats the times of the one before it: equal times among equal scores.
        base = start + datetime.timedelta(minutes=47 * (n - (1 if n % 10 == 9 else 0)))
        records = []
        for m in range(STOCK_MESSAGES):
            t = base + datetime.timedelta(seconds=20 * m)
            stamp_uuid = str(uuid.UUID(int=(3 << 64) + n * STOCK_MESSAGES + m))
            if m % 2 == 0:
                message = {"role": "user", "content": rng.choice(STOCK_USER)}
                records.append(dict(common, type="user", uuid=stamp_uuid, timestamp=stamp(t), message=message))
            else:
                message = {"role": "assistant",
                           "content": [{"type": "text", "text": rng.choice(STOCK_ASSISTANT)}]}
                records.append(dict(common, type="assistant", uuid=stamp_uuid, timestamp=stamp(t),
                                    message=message))
        text = "".join(json.dumps(r, separators=(",", ":")) + "\n" for r in records)
        with open(os.path.join(project, session_id + ".jsonl"), "w", encoding="utf-8", newline="\n") as out:
            out.write(text)
        written += len(text.encode())
    return {"sessions": count, "bytes": written}


OLD_TIE_QUESTION = "did the staging build go out"
OLD_TIE_ANSWER = "Redeployed the staging build."


def gen_claude_old_ties(root, count, start):
    """`count` Claude Code sessions of one question and one answer, every answer the same line
    word for word, all dated a year before `start`: a tie behind every newer message, which
    a search ordering the tie by time meets only after all of them."""
    written = 0
    first = start - datetime.timedelta(days=365)
    for n in range(count):
        project = os.path.join(root, f"-home-dev-old-t{n // FILES_PER_PROJECT}")
        if n % FILES_PER_PROJECT == 0:
            os.makedirs(project, exist_ok=True)
        session_id = str(uuid.UUID(int=(4 << 64) + n))
        common = {"sessionId": session_id, "cwd": f"/home/dev/old/t{n // FILES_PER_PROJECT}"}
        t = first + datetime.timedelta(minutes=3 * n)
        records = [
            dict(common, type="user", uuid=str(uuid.UUID(int=(5 << 64) + 2 * n)), timestamp=stamp(t),
                 message={"role": "user", "content": OLD_TIE_QUESTION}),
            dict(common, type="assistant", uuid=str(uuid.UUID(int=(5 << 64) + 2 * n + 1)),
                 timestamp=stamp(t + datetime.timedelta(seconds=30)),
                 message={"role": "assistant", "content": [{"type": "text", "text": OLD_TIE_ANSWER}]}),
        ]
        text = "".join(json.dumps(r, separators=(",", ":")) + "\n" for r in records)
        with open(os.path.join(project, session_id + ".jsonl"), "w", encoding="utf-8", newline="\n") as out:
            out.write(text)
        written += len(text.encode())
    return {"sessions": count, "bytes": written}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("home")
    parser.add_argument("--size", default="1G")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--large", type=int, default=1,
                        help="files just below 64 MiB per product (default 1)")
    parser.add_argument("--oversize", type=int, default=0,
                        help="files just above 64 MiB per product (default 0)")
    parser.add_argument("--empty-files", type=int, default=None,
                        help="write only this many empty Claude Code transcripts")
    parser.add_argument("--tiny-sessions", type=int, default=None,
                        help="write only this many two-message Claude Code transcripts")
    parser.add_argument("--median-session", default="250K",
                        help="median size of a session's transcript (default 250K); smaller makes "
                             "a history of many small sessions")
    parser.add_argument("--stock-replies", type=int, default=0,
                        help="add this many sessions of stock short messages repeated verbatim")
    parser.add_argument("--stock-spread", action="store_true",
                        help="write the stock lines into the other Claude Code sessions instead")
    parser.add_argument("--old-ties", type=int, default=0,
                        help="add this many sessions answered by one line, older than everything else")
    parser.add_argument("--prose", choices=["mixed", "small-vocabulary"], default="mixed",
                        help="text of the messages (default mixed)")
    args = parser.parse_args()
    if args.prose == "small-vocabulary":
        corpus_text.use_small_vocabulary()
    if args.empty_files is not None or args.tiny_sessions is not None:
        if args.empty_files is not None and args.tiny_sessions is not None:
            parser.error("--empty-files and --tiny-sessions make different homes")
        claude_root = os.path.join(args.home, ".claude", "projects")
        tiny = args.tiny_sessions is not None
        claude = gen_claude_small(claude_root, args.tiny_sessions if tiny else args.empty_files, tiny)
        print(json.dumps({"home": args.home, "claude_code": claude, "bytes": claude["bytes"]}))
        return
    budget = parse_size(args.size)
    global MEDIAN_SESSION_BYTES
    MEDIAN_SESSION_BYTES = parse_size(args.median_session)
    rng = random.Random(args.seed)
    start = datetime.datetime(2025, 1, 6, 8, 30, 0, tzinfo=datetime.timezone.utc)
    # Small stores get no near-limit files: they would be the whole store.
    large = args.large if budget >= 512 * 1024 * 1024 else 0
    shares = {"claude_code": 0.45, "codex": 0.35, "antigravity": 0.20}
    claude_root = os.path.join(args.home, ".claude", "projects")
    codex_root = os.path.join(args.home, ".codex", "sessions")
    antigravity_root = os.path.join(args.home, ".gemini", "antigravity-cli")
    report = {"home": args.home, "prose": args.prose}
    for product, share in shares.items():
        sizes = plan(rng, int(budget * share), large, args.oversize)
        if product == "claude_code":
            spread = args.stock_replies * STOCK_MESSAGES if args.stock_spread else 0
            written = gen_claude(claude_root, rng, sizes, start, spread, random.Random(args.seed + 1))
            if spread:
                report["stock_replies"] = {"spread_messages": spread, "bytes": 0}
        elif product == "codex":
            written = gen_codex(codex_root, rng, sizes, start)
        else:
            written = gen_antigravity(antigravity_root, rng, sizes, start)
        report[product] = {"sessions": len(sizes), "bytes": written}
    if args.stock_replies and not args.stock_spread:
        report["stock_replies"] = gen_claude_stock(claude_root, rng, args.stock_replies, start)
    if args.old_ties:
        report["old_ties"] = gen_claude_old_ties(claude_root, args.old_ties, start)
    report["bytes"] = sum(v["bytes"] for k, v in report.items() if isinstance(v, dict))
    print(json.dumps(report))


if __name__ == "__main__":
    main()
