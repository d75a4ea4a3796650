import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeShell, useFakeShell } from "../test/fakeShell";
import { describeError } from "./errors";
import { i18n } from "./i18n";
import { defaultExportFileName, saveSessionMarkdown, saveSessionWord } from "./singleExport";

describe("defaultExportFileName", () => {
  it.each([
    ["a/b: c?", "full_conversation", "markdown", "a-b- c-.md"],
    [null, "question_answer_pairs", "word", "conversation-qa.docx"],
    ["... ", "personal_only", "markdown", "conversation-personal.md"],
    ["Notes.  ", "full_conversation", "word", "Notes.docx"],
    ["a\tb\nc\u0085d", "full_conversation", "markdown", "abc\u0085d.md"],
    ["  spaced   out  ", "full_conversation", "markdown", "spaced out.md"],
    ["x".repeat(100), "full_conversation", "markdown", `${"x".repeat(80)}.md`],
    [`${"x".repeat(79)} tail`, "question_answer_pairs", "markdown", `${"x".repeat(79)} -qa.md`],
    [`${"x".repeat(79)}😀z`, "full_conversation", "markdown", `${"x".repeat(79)}😀.md`],
    [`${"x".repeat(80)}😀`, "full_conversation", "markdown", `${"x".repeat(80)}.md`],
    ["\u202e evil \u202c", "full_conversation", "markdown", "evil.md"],
    ["a\u200eb\u200fc\u061cd\u202ae\u2066f\u2069", "question_answer_pairs", "word", "abcdef-qa.docx"],
  ] as const)("%j, %s, %s -> %s", (title, scope, format, expected) => {
    expect(defaultExportFileName(title, scope, format)).toBe(expected);
  });

  // 80 characters of 3 or 4 bytes pass the 255 bytes of a file name: the title's text is cut at
  // 200 bytes, on a whole character, before the suffix and extension.
  it.each([
    ["中".repeat(80), "personal_only", "word", `${"中".repeat(66)}-personal.docx`],
    ["😀".repeat(80), "full_conversation", "markdown", `${"😀".repeat(50)}.md`],
    [`${"é".repeat(99)}😀`, "question_answer_pairs", "markdown", `${"é".repeat(80)}-qa.md`],
    [`${"中".repeat(66)}😀`, "full_conversation", "markdown", `${"中".repeat(66)}.md`],
    [`${"中".repeat(65)}ab😀`, "full_conversation", "markdown", `${"中".repeat(65)}ab.md`],
  ] as const)("a title of long characters: %s", (title, scope, format, expected) => {
    const name = defaultExportFileName(title, scope, format);
    expect(name).toBe(expected);
    expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(255);
  });
});

describe("saveSessionMarkdown", () => {
  let shell: FakeShell;
  let restore: () => void;
  beforeEach(() => {
    shell = new FakeShell({
      "plugin:dialog|save": () => "/home/me/out.md",
      export_session: () => ({ markdown: "", session_id: "s" }),
    });
    restore = useFakeShell(shell);
  });
  afterEach(() => restore());

  it("asks for the file, then has the backend export to it, without display fields when none are given", async () => {
    const document = await saveSessionMarkdown({ sessionId: "s", messageId: "m", scope: "question_answer_pairs", title: "T" });
    expect(document?.session_id).toBe("s");
    expect(shell.calls.map((call) => [call.command, call.args])).toEqual([
      ["plugin:dialog|save", { defaultPath: "T-qa.md", filters: [{ name: "Markdown", extensions: ["md"] }] }],
      [
        "export_session",
        { query: { session_id: "s", scope: "question_answer_pairs", message_id: "m" }, path: "/home/me/out.md" },
      ],
    ]);
  });

  it("a Word export sends the chosen file with its query; no bytes pass through the page", async () => {
    shell.on("plugin:dialog|save", () => "/home/me/out.docx");
    shell.on("export_session_word", () => ({ bytes: [], session_id: "s" }));
    expect(await saveSessionWord({ sessionId: "s", scope: "full_conversation", displayFields: ["user"] })).toBeDefined();
    expect(shell.callsOf("export_session_word")[0].args).toEqual({
      query: { session_id: "s", scope: "full_conversation", message_id: null, display_fields: ["user"] },
      path: "/home/me/out.docx",
    });
    expect(shell.callsOf("plugin:fs|write_file")).toHaveLength(0);
  });

  it("a cancelled dialog answers nothing and sends no export", async () => {
    shell.on("plugin:dialog|save", () => null);
    expect(await saveSessionMarkdown({ sessionId: "s", scope: "full_conversation" })).toBeUndefined();
    expect(shell.callsOf("export_session")).toHaveLength(0);
  });

  it("a place the dialog refuses is said in the user's language and nothing is exported", async () => {
    const refusal = { code: "application.export_target_protected", message: "protected", details: {} };
    shell.on("plugin:dialog|save", () => {
      throw refusal;
    });
    const failure = await saveSessionWord({ sessionId: "s", scope: "full_conversation" }).catch((error) => error);
    expect(failure).toBe(refusal);
    expect(shell.calls.map((call) => call.command)).toEqual(["plugin:dialog|save"]);
    const language = i18n.language;
    try {
      await i18n.changeLanguage("en");
      expect(describeError(failure)).toContain("data folder");
      await i18n.changeLanguage("zh-CN");
      expect(describeError(failure)).toContain("数据文件夹");
    } finally {
      await i18n.changeLanguage(language);
    }
  });

  it("a failed write is passed to the caller", async () => {
    shell.on("export_session", () => {
      throw "path not allowed";
    });
    await expect(saveSessionMarkdown({ sessionId: "s", scope: "full_conversation" })).rejects.toBe("path not allowed");
  });
});
