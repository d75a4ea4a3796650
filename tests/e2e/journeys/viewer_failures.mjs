// home: trouble
// When the viewer cannot show a session: a conversation that fails to open replaces the one shown
// before with the reason and no actions; a session whose file is taken away and the library
// rescanned says it is gone, and the store refuses to favourite or export it; an error already on
// screen is redrawn in the language the user switches to.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Key } from "selenium-webdriver";

// The library's viewer column (the search view keeps its own, hidden, in a split view of its class).
const VIEWER = '.content-grid:not(.search-split-view) > .viewer-column';

async function viewerState(app) {
  return app.script(`
    const column = document.querySelector(${JSON.stringify(VIEWER)});
    return {
      title: column.querySelector('.viewer-header h2')?.textContent.trim() ?? null,
      error: column.querySelector('.viewer-error')?.innerText.replace(/\\s+/g, ' ').trim() ?? null,
      buttons: [...column.querySelectorAll('button')].filter((button) => button.offsetParent).map((button) => button.textContent.trim()),
      banner: document.querySelector('.error-banner')?.innerText ?? null,
      selectedRow: document.querySelector('.session-row.selected .session-title')?.textContent.trim() ?? null,
    };`);
}

async function waitForViewerError(app, text) {
  await app.waitFor(async () => ((await viewerState(app)).error ?? "").includes(text), `the viewer to say "${text}"`);
}

// Runs a scan from the Sources page and waits until the run it started has finished.
async function rescan(app) {
  const before = (await app.call("list_recent_runs")).ok[0]?.processing_run_id;
  await app.navigate("Sources");
  await app.click("Scan again");
  await app.waitFor(async () => {
    const latest = (await app.call("list_recent_runs")).ok[0];
    return latest && latest.processing_run_id !== before && !["queued", "running", "cancelling"].includes(latest.status);
  }, "the rescan to finish");
}

export async function run(app) {
  const { known } = app.fixture;
  await app.scanAll();

  // A conversation that cannot be opened, clicked while another one is shown.
  await app.navigate("Conversations");
  await app.chooseOptions("Filter by directory", [known.cwd, "/home/dev/projects/harbour"]);
  await app.openSession(known.title);
  await app.click(known.orphan_title, "strong");
  const transcriptMissing = "This Antigravity conversation has no readable transcript yet.";
  await waitForViewerError(app, transcriptMissing);
  const failed = await viewerState(app);
  assert.equal(failed.title, null, "the session shown before is gone from the viewer");
  assert.deepEqual(failed.buttons, [], "the viewer offers no actions");
  assert.equal(failed.banner, null, "the error is shown in the viewer's place, not in the banner");
  assert.equal(failed.selectedRow, known.orphan_title);
  await app.openSession(known.title);
  assert.equal((await viewerState(app)).error, null);

  // The open session's file is taken away and the library rescanned.
  await app.chooseOptions("Filter by directory", ["/home/dev/projects/tides"]);
  await app.openSession(known.removable_title);
  const page = await app.call("list_sessions", {
    query: { offset: 0, limit: 5, working_directories: ["/home/dev/projects/tides"] },
  });
  const sessionId = page.ok.items[0].session_id;
  const file = path.join(app.fixture.home, known.removable_path);
  const aside = path.join(app.workDir, "taken-away.jsonl");
  fs.renameSync(file, aside);
  try {
    await rescan(app);
    await app.navigate("Conversations");
    const gone = "This conversation is no longer in the local library. Scan again.";
    await waitForViewerError(app, gone);
    await app.eventually(() => viewerState(app), (state) => assert.deepEqual(state.buttons, [], "nothing is offered that cannot work"),
      "the viewer to offer nothing");

    // The store refuses what the viewer no longer offers.
    const favourite = await app.call("set_session_favorite", { sessionId, isFavorite: true });
    assert.equal(favourite.error?.code, "storage.session_not_found", JSON.stringify(favourite));
    assert.deepEqual(await app.call("is_session_favorite", { sessionId }), { ok: false });
    const exported = await app.call("export_session", {
      query: { session_id: sessionId, scope: "full_conversation", message_id: null },
    });
    assert.equal(exported.error?.code, "application.session_not_found", JSON.stringify(exported).slice(0, 200));
  } finally {
    fs.renameSync(aside, file);
  }

  // An error on screen follows the language: a search refused as too long, then 简体中文.
  await app.navigate("Search");
  const input = await app.css('input[aria-label="Search conversation history"]');
  await input.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  await input.sendKeys("tide ".repeat(60).trim());
  await app.waitFor(async () => (await app.script(
    "return document.querySelector('.search-inline-error')?.textContent ?? ''")) === "Search text cannot exceed 256 characters.",
  "the search to be refused");
  await app.navigate("Settings");
  await app.select("#language-select", "zh-CN");
  await app.navigate("搜索");
  await app.waitFor(async () => (await app.script(
    "return document.querySelector('.search-inline-error')?.textContent ?? ''")) === "搜索内容不能超过 256 个字。",
  "the refusal in Chinese");
  await app.navigate("所有对话");
  await waitForViewerError(app, "本地资料库中已没有这个对话，请重新扫描。");
}
