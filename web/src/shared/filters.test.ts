import type { TFunction } from "i18next";
import { describe, expect, it } from "vitest";
import { countDisplayFields, displayFieldOptions, filterMessagesByFields } from "./displayFields";
import { directoryTreeOrder, sortOptionsByCount } from "./filterOrder";
import type { Message, SessionView } from "./types";

describe("option orders", () => {
  it("sortOptionsByCount: count descending, then label, missing counts as 0", () => {
    const sorted = sortOptionsByCount([
      { value: "a", label: "b" },
      { value: "b", label: "a", count: 0 },
      { value: "c", label: "c", count: 3 },
    ]);
    expect(sorted.map((option) => option.value)).toEqual(["c", "b", "a"]);
  });

  it("directoryTreeOrder: subtree counts order siblings, a directory precedes its children", () => {
    const ordered = directoryTreeOrder([
      { value: "/a", label: "/a", count: 4 },
      { value: "/b/x", label: "/b/x", count: 5 },
      { value: "/b", label: "/b", count: 1 },
    ]);
    expect(ordered.map((option) => option.value)).toEqual(["/b", "/b/x", "/a"]);
  });

  it("directoryTreeOrder keeps the busier of two paths naming one node", () => {
    const ordered = directoryTreeOrder([
      { value: "/a/b", label: "/a/b", count: 1 },
      { value: "/a/b/", label: "/a/b/", count: 2 },
      { value: "C:\\a", label: "C:\\a", count: 3 },
      { value: "C:/a", label: "C:/a", count: 3 },
    ]);
    expect(ordered.map((option) => option.value)).toEqual(["C:\\a", "/a/b/"]);
  });

  it("directoryTreeOrder survives a very deep path", () => {
    const deep = "/" + Array.from({ length: 20000 }, (_, i) => `d${i}`).join("/");
    expect(directoryTreeOrder([{ value: deep, label: deep, count: 1 }])).toHaveLength(1);
  });
});

const message = (id: string, role: string, content: Message["content"], evidence = 0): Message => ({
  message_id: id,
  role,
  content,
  evidence: Array.from({ length: evidence }, () => ({
    source_artifact_hash: "sha256:0",
    locator: { type: "jsonl_line", line: 1 },
  })),
});

const text = (value: string) => ({ type: "text", text: value });
const toolCall = { type: "tool_call", name: "ls", arguments: {} };
const toolResult = { type: "tool_result", result: "ok" };
const unknownPart = { type: "unknown", source_type: "x", value: 1 };

const messages: Message[] = [
  message("u", "user", [text("hi")], 1),
  message("a-tools", "assistant", [toolCall, toolResult]),
  message("a-empty", "assistant", []),
  message("a-text", "assistant", [text("answer"), unknownPart]),
  message("t-text", "tool", [text("output")]),
  message("t-call", "tool", [toolResult]),
  message("s", "system", [text("prompt")]),
  message("x", "developer", [unknownPart], 2),
];
const view = { session: {}, observation: { messages } } as unknown as SessionView;

describe("display fields", () => {
  it("countDisplayFields follows the counting rules", () => {
    expect(countDisplayFields(view)).toEqual({
      user: 1,
      assistant: 2,
      tool_call: 1,
      tool_result: 3,
      system: 1,
      evidence: 3,
      unknown: 2,
    });
  });

  it("options keep their fixed order and carry counts only with a view", () => {
    const t = ((key: string) => key) as unknown as TFunction;
    expect(displayFieldOptions(t).map((option) => [option.value, option.count])).toEqual([
      ["user", undefined],
      ["assistant", undefined],
      ["tool_call", undefined],
      ["tool_result", undefined],
      ["system", undefined],
      ["evidence", undefined],
      ["unknown", undefined],
    ]);
    expect(displayFieldOptions(t, view)[1]).toEqual({ value: "assistant", label: "settings.fieldAssistant", count: 2 });
  });

  it.each([
    [["user", "assistant"], ["u:1", "a-empty:0", "a-text:1"]],
    [["tool_result"], ["a-tools:1", "t-text:1", "t-call:1"]],
    [["evidence"], ["u:0", "x:0"]],
    [["unknown"], ["a-text:1", "x:1"]],
    [[], []],
  ])("selection %j shows %j (id:visible parts)", (selection, shown) => {
    expect(filterMessagesByFields(messages, selection).map((m) => `${m.message_id}:${m.content.length}`)).toEqual(shown);
  });
});
