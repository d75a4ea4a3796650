// home: tool-shapes
// Open a session: its title, message count, a tool call and an evidence line; the library's
// source and directory filters narrow the list. Tool values in the shapes agents write them read
// as their texts, with their own line breaks, while the export keeps them as JSON.
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";

export async function run(app) {
  const { known, counts, total } = app.fixture;
  await app.scanAll();
  await app.navigate("Conversations");
  await app.waitForText(`${total} local conversations`);

  await app.chooseOptions("Filter by source", ["Codex"]);
  await app.waitForText(`${counts.codex} local conversations`, "the source filter to apply");
  await app.chooseOptions("Filter by source", []);
  await app.waitForText(`${total} local conversations`, "the source filter to clear");
  await app.chooseOptions("Filter by directory", [known.cwd]);
  await app.waitForText("2 local conversations", "the directory filter to apply");

  await app.openSession(known.title);
  const meta = await app.textOf(".viewer-meta");
  assert.match(meta, /Claude Code/);
  assert.equal(await app.script("return document.querySelector('.viewer-meta .working-directory')?.getAttribute('title')"), known.cwd);
  // User and assistant messages only by default: the request and the closing answer.
  await app.eventually(() => app.textOf(".viewer-meta .message-count"), (count) => assert.equal(count, "2 / 4 messages"),
    "the count of the messages shown");

  await app.chooseOptions("Display fields", ["User messages", "AI replies", "Work process", "Tool results", "Original evidence"]);
  await app.waitFor(async () => (await app.textOf(".viewer-meta .message-count")) === "4 messages", "every message to show");
  await app.eventually(async () => (await app.driver.findElements(By.css(".session-viewer .messages > article"))).length,
    (cards) => assert.equal(cards, 4), "every message's card");
  await app.elementWithText(`Tool call · ${known.tool}`, "summary");
  const evidence = await app.eventually(() => app.script(
    "return [...document.querySelectorAll('.session-viewer details.evidence code')].map((code) => code.textContent)"),
  (lines) => assert.equal(lines.length, 4, "every message names its evidence"), "the evidence of every message");
  assert.match(evidence[0], /^JSONL line \d+ · sha256:[0-9a-f]+…$/);
  await app.waitForText(known.english);

  await checkToolShapes(app);
}

// Opens every tool block of the session shown and answers, per block, its summary and what it
// shows: field names and texts in order.
async function openToolBlocks(app) {
  await app.script("document.querySelectorAll('.session-viewer .tool-block').forEach((block) => { block.open = true; })");
  return app.waitFor(async () => app.script(
    `const blocks = [...document.querySelectorAll('.session-viewer .tool-block')];
     if (blocks.length === 0 || blocks.some((block) => !block.querySelector('pre'))) return false;
     return blocks.map((block) => [block.querySelector('summary').textContent,
       ...[...block.querySelectorAll('.tool-field-name, pre')].map((element) => element.textContent)]);`),
  "the tool blocks to open");
}

async function checkToolShapes(app) {
  const { known } = app.fixture;
  const folder = "/home/dev/projects/tool-shapes";
  await app.chooseOptions("Filter by directory", [folder]);
  await app.waitForText("2 local conversations", "the tool-shapes folder");

  await app.openSession(known.tool_shapes_title);
  assert.deepEqual(await openToolBlocks(app), [
    ["Tool call · Bash", "command", known.heredoc, "description", "Write the log"],
    ["Tool result", "written\n2 lines"],
  ]);
  await app.openSession(known.tool_shapes_codex_request);
  assert.deepEqual(await openToolBlocks(app), [
    // The words as a shell reads them back: the heredoc is one quoted word.
    ["Tool call · shell", "command", `bash -lc '${known.heredoc.replaceAll("'", "'\\''")}'`, "workdir", folder],
    ["Tool result", "output", "lamp lit at dusk\nwick trimmed\n", "metadata", '{\n  "exit_code": 0\n}'],
  ]);
  const shown = await app.textOf(".session-viewer .messages");
  assert.ok(!shown.includes("\\n"), "no escaped line breaks in the viewer");

  // The export writes the values as JSON, escapes and all.
  const sessions = (await app.call("list_sessions", {
    query: { offset: 0, limit: 5, working_directories: [folder] },
  })).ok.items;
  const claude = sessions.find((session) => session.source_product_id === "claude_code");
  const exported = await app.call("export_session", {
    query: { session_id: claude.session_id, scope: "full_conversation", message_id: null,
             display_fields: ["user", "assistant", "tool_call", "tool_result"] },
  });
  assert.ok(exported.ok.markdown.includes(`"command": ${JSON.stringify(known.heredoc)}`), exported.ok.markdown);
}
