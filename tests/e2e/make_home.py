#!/usr/bin/env python3
"""Write the small home that the end-to-end journeys scan.

  make_home.py HOME [EXTRA ...]

The bench generators write the bulk (small Claude Code, Codex and AntiGravity sessions, seeded,
so every run gets the same home); two Claude Code sessions with known content are added for the
journeys to find: a title, a tool call and its result, an English word and a Chinese phrase that
occur nowhere else. A journey that needs more names extras in its first line ("// home: EXTRA
..."; see EXTRAS below). Prints one JSON line with what was written, which the journeys read.
"""

import datetime
import json
import os
import random
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import gen_agent_store  # noqa: E402
import gen_antigravity_corpus  # noqa: E402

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


def claude_session(home, project, name, rng, start, records, title):
    """A Claude Code transcript of `records` ((role, content) pairs) under `project`; answers its
    session id."""
    transcript = gen_agent_store.ClaudeTranscript(rng, start, "/home/dev/projects/" + project, 0.0)
    lines = list(transcript.header())
    lines.append(json.dumps({"type": "ai-title", "sessionId": transcript.session_id, "aiTitle": title},
                            ensure_ascii=False, separators=(",", ":")))
    for role, content in records:
        message = {"role": role, "content": content}
        if role == "assistant":
            # The agent writes an answer's text as a content block, never as a bare string.
            if isinstance(content, str):
                message["content"] = [{"type": "text", "text": content}]
            message.update({"id": "msg_%024x" % rng.getrandbits(96), "type": "message",
                            "model": "claude-sonnet-4-5", "stop_reason": "end_turn"})
        lines.append(transcript.record(role, message=message))
    folder = os.path.join(home, ".claude", "projects", "-home-dev-projects-" + project)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write("\n".join(lines) + "\n")
    return path

# The far match: the term sits well below the first lines of a long message.
FAR_TERM = "星云"
FOOTNOTE_TITLE = "Footnotes in the lantern log"
LARGE_TITLE = "Ten megabytes of tool output"
LARGE_RESULTS = 4
LARGE_RESULT_BYTES = 2_500_000
ORPHAN_TITLE = "Harbour survey draft"
REMOVABLE_TITLE = "Tide table notes"
BROKEN_FILE = "a1e0c0de-0000-4000-8000-000000000401.jsonl"
UNTITLED_CWD = "/home/dev/projects/untitled"


def octal_dump(rng, size):
    """A multi-line shell log of about `size` bytes, as `od -x` prints one."""
    lines, total, n = [], 0, 0
    while total < size:
        line = "%07o %s" % (n * 16, " ".join("%04x" % rng.getrandbits(16) for _ in range(8)))
        lines.append(line)
        total += len(line) + 1
        n += 1
    return "\n".join(lines)


def extra_reading(home, rng, start):
    """A long assistant message whose match lies far down, with a footnote and a broken fragment."""
    filler = "The nightly build farm rotated its runners and drained the queue again. " * 40
    text = (filler + f"Then the {FAR_TERM} dashboard showed the backlog clearing. " +
            "A claim with a source[^1] and a [broken jump](#%zz).\n\n[^1]: The footnote body.")
    claude_session(home, "reading", "a1e0c0de-0000-4000-8000-000000000101.jsonl", rng, start,
                   [("user", "Summarise the build farm notes"), ("assistant", text)], FOOTNOTE_TITLE)
    return {"claude_code": 1}, {"far_term": FAR_TERM, "footnote_title": FOOTNOTE_TITLE}


def extra_large_output(home, rng, start):
    """A session whose shell tool returned four multi-line logs of 2.5 MB each (10 MB in all)."""
    records = [("user", "Dump the build output")]
    for n in range(LARGE_RESULTS):
        tool_id = "toolu_%024x" % rng.getrandbits(96)
        records.append(("assistant", [{"type": "tool_use", "id": tool_id, "name": TOOL_NAME,
                                       "input": {"command": f"od -x part{n}.bin"}}]))
        records.append(("user", [{"type": "tool_result", "tool_use_id": tool_id,
                                  "content": octal_dump(rng, LARGE_RESULT_BYTES), "is_error": False}]))
    records.append(("assistant", "That is the whole dump."))
    claude_session(home, "dumps", "a1e0c0de-0000-4000-8000-000000000201.jsonl", rng, start, records, LARGE_TITLE)
    return {"claude_code": 1}, {"large_title": LARGE_TITLE, "large_results": LARGE_RESULTS,
                                "large_result_bytes": LARGE_RESULT_BYTES}


def extra_trouble(home, rng, start):
    """What a library meets in use: an AntiGravity conversation without a transcript, a Claude Code
    session a journey may take away and put back, a Claude Code file the scan cannot read, and a
    Codex session whose first request is only a heading mark, so its title is empty."""
    root = os.path.join(home, ".gemini", "antigravity-cli")
    orphan = "0badc0de-0000-4000-8000-00000000a001"
    with open(os.path.join(root, "conversations", orphan + ".db"), "wb") as conv:
        conv.write(rng.randbytes(4096))
    db = sqlite3.connect(os.path.join(root, "conversation_summaries.db"))
    db.execute("INSERT OR REPLACE INTO conversation_summaries VALUES (?, ?, ?, ?)",
               (orphan, ORPHAN_TITLE, json.dumps(["file:///home/dev/projects/harbour"]),
                "2025-05-01 10:00:00.000000Z"))
    db.commit()
    db.close()
    removable = claude_session(home, "tides", "a1e0c0de-0000-4000-8000-000000000301.jsonl", rng, start,
                               [("user", "Read the tide table"), ("assistant", "High water is at noon.")],
                               REMOVABLE_TITLE)
    broken = os.path.join(home, ".claude", "projects", "-home-dev-projects-broken")
    os.makedirs(broken, exist_ok=True)
    with open(os.path.join(broken, BROKEN_FILE), "wb") as out:
        out.write(b'{"type":"user","message": not json\n')
    codex = os.path.join(home, ".codex", "sessions", "2025", "03", "02")
    os.makedirs(codex, exist_ok=True)
    stamp = "2025-03-02T09:00:0%dZ"
    records = [
        {"timestamp": stamp % 0, "type": "session_meta", "payload": {
            "id": "eeeeeeee-0000-4000-8000-000000000001", "timestamp": stamp % 0, "cwd": UNTITLED_CWD,
            "originator": "codex_cli_rs", "cli_version": "0.46.0", "source": "cli", "model_provider": "openai"}},
        {"timestamp": stamp % 1, "type": "response_item", "payload": {
            "type": "message", "role": "user", "content": [{"type": "input_text", "text": "#"}]}},
        {"timestamp": stamp % 2, "type": "response_item", "payload": {
            "type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Nothing to do yet."}]}},
    ]
    with open(os.path.join(codex, "rollout-2025-03-02T09-00-00-900001.jsonl"), "w", encoding="utf-8") as out:
        out.write("".join(json.dumps(record) + "\n" for record in records))
    return {"antigravity": 1, "claude_code": 2, "codex": 1}, {
        "orphan_title": ORPHAN_TITLE, "removable_title": REMOVABLE_TITLE,
        "removable_path": os.path.relpath(removable, home), "broken_file": BROKEN_FILE,
        "untitled_cwd": UNTITLED_CWD}


# Words that occur only in the hostile session: one after a NUL, a two-character term beside it.
AFTER_NUL_WORD = "quillwort"
AFTER_NUL_PAIR = "鲸鲨"
HOSTILE_TITLE = "\u202eevil\u202c Control notes"


def extra_hostile(home, rng, start):
    """A Claude Code session whose texts hold what binary tool output and pasted terminal logs
    carry: a NUL with words after it, an ANSI colour sequence, BEL and a C1 control, and a title
    wrapped in bidirectional controls."""
    user = f"nul \u0000 {AFTER_NUL_PAIR} {AFTER_NUL_WORD} after"
    assistant = "\u001b[31mred alert\u001b[0m and a bell \u0007 and a csi \u009b2J here"
    claude_session(home, "hostile", "a1e0c0de-0000-4000-8000-000000000501.jsonl", rng, start,
                   [("user", user), ("assistant", assistant)], HOSTILE_TITLE)
    return {"claude_code": 1}, {"after_nul_word": AFTER_NUL_WORD, "after_nul_pair": AFTER_NUL_PAIR,
                                "hostile_title": HOSTILE_TITLE}


TOOL_SHAPES_TITLE = "Tool values in their usual shapes"
TOOL_SHAPES_CODEX_REQUEST = "Write the keeper log with a heredoc"
HEREDOC = "cat > keeper.log <<'EOF'\nlamp lit at \"dusk\"\nwick trimmed\nEOF"


def extra_tool_shapes(home, rng, start):
    """Tool values as agents write them: a Claude Code Bash call whose command is a heredoc and a
    result given as text blocks; a Codex shell call given as its argument list, whose output is
    JSON text holding the command's lines."""
    tool_id = "toolu_%024x" % rng.getrandbits(96)
    claude_session(home, "tool-shapes", "a1e0c0de-0000-4000-8000-000000000502.jsonl", rng, start, [
        ("user", "Write the keeper log"),
        ("assistant", [{"type": "tool_use", "id": tool_id, "name": TOOL_NAME,
                        "input": {"command": HEREDOC, "description": "Write the log"}}]),
        ("user", [{"type": "tool_result", "tool_use_id": tool_id, "is_error": False,
                   "content": [{"type": "text", "text": "written\n2 lines"}]}]),
        ("assistant", "The log is written."),
    ], TOOL_SHAPES_TITLE)
    codex = os.path.join(home, ".codex", "sessions", "2025", "03", "03")
    os.makedirs(codex, exist_ok=True)
    stamp = "2025-03-03T09:00:0%dZ"
    output = json.dumps({"output": "lamp lit at dusk\nwick trimmed\n", "metadata": {"exit_code": 0}})
    records = [
        {"timestamp": stamp % 0, "type": "session_meta", "payload": {
            "id": "eeeeeeee-0000-4000-8000-000000000501", "timestamp": stamp % 0,
            "cwd": "/home/dev/projects/tool-shapes", "originator": "codex_cli_rs", "cli_version": "0.46.0",
            "source": "cli", "model_provider": "openai"}},
        {"timestamp": stamp % 1, "type": "response_item", "payload": {
            "type": "message", "role": "user", "content": [{"type": "input_text", "text": TOOL_SHAPES_CODEX_REQUEST}]}},
        {"timestamp": stamp % 2, "type": "response_item", "payload": {
            "type": "function_call", "name": "shell", "call_id": "call_shapes_1",
            "arguments": json.dumps({"command": ["bash", "-lc", HEREDOC], "workdir": "/home/dev/projects/tool-shapes"})}},
        {"timestamp": stamp % 3, "type": "response_item", "payload": {
            "type": "function_call_output", "call_id": "call_shapes_1", "output": output}},
        {"timestamp": stamp % 4, "type": "response_item", "payload": {
            "type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Done."}]}},
    ]
    with open(os.path.join(codex, "rollout-2025-03-03T09-00-00-900501.jsonl"), "w", encoding="utf-8") as out:
        out.write("".join(json.dumps(record) + "\n" for record in records))
    return {"claude_code": 1, "codex": 1}, {
        "tool_shapes_title": TOOL_SHAPES_TITLE, "tool_shapes_codex_request": TOOL_SHAPES_CODEX_REQUEST,
        "heredoc": HEREDOC}


LONG_MESSAGE_TITLE = "A pasted build log"
LONG_LOG_BYTES = 1_500_000
LONG_WORDS_BYTES = 400_000
FAILING_FILES = 3000
MANY_FAILING_FILES = 30000


def extra_long_message(home, rng, start):
    """A user message holding a 1.5 MB log in a code fence, answered by a long message without a
    single line break."""
    pasted = octal_dump(rng, LONG_LOG_BYTES)
    words = " ".join("lorem%d" % (n % 97) for n in range(LONG_WORDS_BYTES // 7))
    records = [("user", f"The build fails, here is the whole log:\n\n```text\n{pasted}\n```\n\nWhat broke?"),
               ("assistant", words)]
    claude_session(home, "pasted", "a1e0c0de-0000-4000-8000-000000000503.jsonl", rng, start, records,
                   LONG_MESSAGE_TITLE)
    return {"claude_code": 1}, {"long_message_title": LONG_MESSAGE_TITLE, "long_log": pasted,
                                "long_words_length": len(words)}


def write_failing_files(home, count):
    folder = os.path.join(home, ".claude", "projects", "-home-dev-projects-unreadable")
    os.makedirs(folder, exist_ok=True)
    for n in range(count):
        with open(os.path.join(folder, "f00dfeed-0000-4000-8000-%012d.jsonl" % n), "wb") as out:
            out.write(b'{"type":"user","message": not json\n')
    return {"claude_code": count}, {"failing_files": count}


def extra_failing_files(home, rng, start):
    """Many Claude Code files that no scan can read, so each scan's run records thousands of
    errors."""
    return write_failing_files(home, FAILING_FILES)


def extra_many_failing_files(home, rng, start):
    """Ten times as many unreadable files: a receipt of tens of thousands of errors (benchmarks)."""
    return write_failing_files(home, MANY_FAILING_FILES)


LONG_ANSWER_TITLE = "A long release walkthrough"
LONG_ANSWER_BYTES = 3_000_000
MANY_TITLE = "Ten thousand short messages"
# The journey's long session; a larger one can be asked for when measuring by hand.
MANY_MESSAGES = int(os.environ.get("VELLUMRY_E2E_MANY_MESSAGES", "10000"))
MANY_NEIGHBOUR_TITLE = "A short neighbour session"
# Found once, in a message far down the long session, beside a footnote.
DEEP_TERM = "marigoldvault"
DEEP_MESSAGE = 8_500
HUGE_HIT_TERM = "quasarbloom"
HUGE_HITS = 12
HUGE_HIT_BYTES = 2_000_000


def filler_words(rng, size):
    """Plain words, about `size` bytes of them: a block of random words, repeated."""
    words = ["harbour", "lantern", "ledger", "signal", "keel", "tide", "beacon", "rope", "chart", "gull"]
    block = " ".join(rng.choice(words) for _ in range(8000)) + "\n\n"
    return block * max(1, size // len(block))


def extra_long_answer(home, rng, start):
    """An assistant answer of 3 MB of Markdown: headings, lists, emphasis, code and links."""
    sections = []
    n = 0
    size = 0
    while size < LONG_ANSWER_BYTES:
        sections.append(f"## Step {n}\n\nThe **release** of `module-{n}` needs a *careful* look at "
                        f"[the notes](https://vellumry.example/notes/{n}) before it ships.\n\n"
                        f"- check the ledger of build {n}\n- sign the tag\n- tell the harbour crew\n\n")
        size += len(sections[-1])
        n += 1
    claude_session(home, "long-answer", "a1e0c0de-0000-4000-8000-000000000601.jsonl", rng, start,
                   [("user", "Walk me through the whole release"), ("assistant", "".join(sections))],
                   LONG_ANSWER_TITLE)
    return {"claude_code": 1}, {"long_answer_title": LONG_ANSWER_TITLE, "long_answer_steps": n}


def extra_many_messages(home, rng, start):
    """A session of 10,000 short messages, one far down holding a rare term and a footnote, beside
    a short session."""
    records = []
    for i in range(MANY_MESSAGES):
        role = "user" if i % 2 == 0 else "assistant"
        text = f"Short message {i} about the tide table."
        if i == DEEP_MESSAGE:
            text = f"The {DEEP_TERM} entry has a source[^1].\n\n[^1]: The deep footnote."
        records.append((role, text))
    claude_session(home, "many", "a1e0c0de-0000-4000-8000-000000000602.jsonl", rng, start, records, MANY_TITLE)
    claude_session(home, "many", "a1e0c0de-0000-4000-8000-000000000603.jsonl", rng, start,
                   [("user", "Is the neighbour short?"), ("assistant", "Yes, two messages.")], MANY_NEIGHBOUR_TITLE)
    return {"claude_code": 2}, {"many_title": MANY_TITLE, "many_messages": MANY_MESSAGES,
                                "many_neighbour_title": MANY_NEIGHBOUR_TITLE, "deep_term": DEEP_TERM}


def extra_huge_hits(home, rng, start):
    """Twelve messages of 2 MB, in six sessions, that each hold one rare term."""
    for i in range(HUGE_HITS // 2):
        records = []
        for role in ("user", "assistant"):
            half = filler_words(rng, HUGE_HIT_BYTES // 2)
            records.append((role, f"{half} {HUGE_HIT_TERM} {half}"))
        claude_session(home, "huge-hits", "a1e0c0de-0000-4000-8000-%012d.jsonl" % (700 + i), rng, start,
                       records, f"Huge hits {i}")
    return {"claude_code": HUGE_HITS // 2}, {"huge_hit_term": HUGE_HIT_TERM, "huge_hits": HUGE_HITS,
                                              "huge_hit_bytes": HUGE_HIT_BYTES}


EXTRAS = {"reading": extra_reading, "large-output": extra_large_output, "trouble": extra_trouble,
          "hostile": extra_hostile, "tool-shapes": extra_tool_shapes, "long-message": extra_long_message,
          "failing-files": extra_failing_files, "many-failing-files": extra_many_failing_files, "long-answer": extra_long_answer,
          "many-messages": extra_many_messages, "huge-hits": extra_huge_hits}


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
                  f"What else is in the lantern folder of the {CHINESE_PHRASE[:2]}",
                  f"Only the {ENGLISH_WORD} notes from last week.")

    counts = dict(GENERATED)
    counts["claude_code"] += 2
    known = {"title": KNOWN_TITLE, "cwd": KNOWN_CWD, "english": ENGLISH_WORD, "chinese": CHINESE_PHRASE,
             "tool": TOOL_NAME, "english_hits": 2, "chinese_hits": 1,
             # The phrase's first two characters also end a message, where no trigram starts with them.
             "two_character_hits": 2}
    for name in sys.argv[2:]:
        if name not in EXTRAS:
            sys.exit(f"unknown extra {name!r}; known: {', '.join(EXTRAS)}")
        added, facts = EXTRAS[name](home, rng, late)
        for product, count in added.items():
            counts[product] += count
        known.update(facts)
    print(json.dumps({"home": home, "counts": counts, "total": sum(counts.values()), "known": known},
                     ensure_ascii=False))


if __name__ == "__main__":
    main()
