#!/usr/bin/env python3
"""Generate realistic Codex rollouts for vellumry-bench.

  gen_codex_corpus.py rollout OUT.jsonl [--mib 64] [--seed 1]
      one rollout of about MIB MiB (never above 64 MiB, the per-file source limit)
  gen_codex_corpus.py root OUT_DIR [--sessions 2000] [--mib 0.5] [--seed 1]
      a sessions root laid out like ~/.codex/sessions/YYYY/MM/DD/rollout-*.jsonl

The records mimic what the agent tool writes: a session_meta record, user and assistant
messages, reasoning with encrypted content, shell function calls with JSON argument text and
their outputs, token-count events and turn contexts. Standard library only.
"""

import argparse
import datetime
import json
import os
import random
import uuid

from corpus_text import SOURCE_LIMIT, paragraph, sentence



def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


class Rollout:
    def __init__(self, rng, start, cwd):
        self.rng = rng
        self.t = start
        self.cwd = cwd
        self.session_id = str(uuid.UUID(int=rng.getrandbits(128)))
        self.calls = 0

    def tick(self):
        self.t += datetime.timedelta(milliseconds=self.rng.randint(50, 4000))
        return stamp(self.t)

    def record(self, kind, payload):
        return json.dumps({"timestamp": self.tick(), "type": kind, "payload": payload},
                          ensure_ascii=False, separators=(",", ":"))

    def header(self):
        yield self.record("session_meta", {
            "id": self.session_id, "timestamp": stamp(self.t), "cwd": self.cwd,
            "originator": "codex_cli_rs", "cli_version": "0.46.0", "instructions": None,
            "source": "cli", "model_provider": "openai",
            "git": {"commit_hash": "%040x" % self.rng.getrandbits(160), "branch": "main",
                    "repository_url": "git@example.com:team/project.git"}})
        yield self.record("response_item", {
            "type": "message", "role": "user", "content": [{
                "type": "input_text",
                "text": "<environment_context>\n  <cwd>" + self.cwd + "</cwd>\n  "
                        "<approval_policy>on-request</approval_policy>\n  "
                        "<sandbox_mode>workspace-write</sandbox_mode>\n  "
                        "<network_access>restricted</network_access>\n  <shell>bash</shell>\n"
                        "</environment_context>"}]})

    def turn(self):
        rng = self.rng
        request = paragraph(rng, rng.randint(1, 4))
        yield self.record("turn_context", {
            "cwd": self.cwd, "approval_policy": "on-request",
            "sandbox_policy": {"mode": "workspace-write", "network_access": False},
            "model": "gpt-5-codex", "effort": "medium", "summary": "auto"})
        yield self.record("response_item", {
            "type": "message", "role": "user",
            "content": [{"type": "input_text", "text": request}]})
        yield self.record("event_msg", {"type": "user_message", "message": request,
                                        "kind": "plain"})
        for _ in range(rng.randint(1, 6)):
            yield self.record("response_item", {
                "type": "reasoning",
                "summary": [{"type": "summary_text", "text": "**" + sentence(rng, 5) + "**"}],
                "content": None,
                "encrypted_content": "gAAAAB" + "%x" % rng.getrandbits(4 * rng.randint(200, 1600))})
            self.calls += 1
            call_id = "call_%024x" % rng.getrandbits(96)
            command = ["bash", "-lc", rng.choice([
                "rg -n 'parse_rollout' src", "ls -la src/infrastructure", "cargo test -q",
                "sed -n '1,200p' src/main.cpp", "git status --short", "cmake --build build -j2"])]
            yield self.record("response_item", {
                "type": "function_call", "name": "shell",
                "arguments": json.dumps({"command": command, "workdir": self.cwd,
                                         "timeout_ms": 120000}),
                "call_id": call_id})
            output = "\n".join(
                f"src/file_{rng.randint(0, 999)}.cpp:{rng.randint(1, 900)}: " + sentence(rng, 10)
                for _ in range(rng.randint(2, 60)))
            yield self.record("response_item", {
                "type": "function_call_output", "call_id": call_id,
                "output": json.dumps({"output": output, "metadata": {
                    "exit_code": 0, "duration_seconds": round(rng.random() * 3, 3)}})})
            yield self.record("event_msg", {"type": "token_count", "info": {
                "total_token_usage": {"input_tokens": rng.randint(1000, 90000),
                                      "cached_input_tokens": rng.randint(0, 80000),
                                      "output_tokens": rng.randint(10, 4000),
                                      "reasoning_output_tokens": rng.randint(0, 2000),
                                      "total_tokens": rng.randint(1000, 99000)},
                "model_context_window": 272000}})
        answer = paragraph(rng, rng.randint(2, 10))
        yield self.record("response_item", {
            "type": "message", "role": "assistant",
            "content": [{"type": "output_text", "text": answer}]})
        yield self.record("event_msg", {"type": "agent_message", "message": answer})


def write_rollout(path, rng, target_bytes, start, cwd):
    """Writes whole turns until the next one would pass target_bytes."""
    rollout = Rollout(rng, start, cwd)
    written = 0
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for line in rollout.header():
            out.write(line + "\n")
            written += len(line.encode()) + 1
        while True:
            lines = [line + "\n" for line in rollout.turn()]
            size = sum(len(line.encode()) for line in lines)
            if written + size > target_bytes:
                break
            out.writelines(lines)
            written += size
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=["rollout", "root"])
    parser.add_argument("out")
    parser.add_argument("--mib", type=float, default=None)
    parser.add_argument("--sessions", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    start = datetime.datetime(2025, 3, 1, 9, 0, 0, tzinfo=datetime.timezone.utc)
    if args.kind == "rollout":
        target = min(int((args.mib or 64) * 1024 * 1024), SOURCE_LIMIT)
        size = write_rollout(args.out, rng, target, start, "/home/dev/projects/vellum")
        print(json.dumps({"path": args.out, "bytes": size}))
        return
    mib = args.mib if args.mib is not None else 0.5
    total = 0
    for n in range(args.sessions):
        t = start + datetime.timedelta(minutes=37 * n)
        folder = os.path.join(args.out, t.strftime("%Y"), t.strftime("%m"), t.strftime("%d"))
        os.makedirs(folder, exist_ok=True)
        name = "rollout-" + t.strftime("%Y-%m-%dT%H-%M-%S") + f"-{n:06d}.jsonl"
        target = int(mib * 1024 * 1024 * rng.uniform(0.2, 1.8))
        total += write_rollout(os.path.join(folder, name), rng, max(target, 4096), t,
                               f"/home/dev/projects/p{n % 40}")
    print(json.dumps({"root": args.out, "sessions": args.sessions, "bytes": total}))


if __name__ == "__main__":
    main()
