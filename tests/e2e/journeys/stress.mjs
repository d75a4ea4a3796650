// Thousands of commands with events in flight: quick commands answered on the main thread, pool
// commands answered from worker threads, plug-in commands, the status events of update checks
// pushed from the updater's pool thread, a rescan, and page reloads that leave answers without a
// page. Every call of a live page settles, and the program stays up throughout.
//   VELLUMRY_E2E_STRESS_ROUNDS  rounds of STRESS_BATCH commands each (default 6)
import assert from "node:assert/strict";
import fs from "node:fs";

const ROUNDS = Number(process.env.VELLUMRY_E2E_STRESS_ROUNDS ?? 6);
const BATCH = 300;

// One round inside the page: BATCH calls at once, answered in any order; resolves with how many
// settled, how many failed as the shell's own failures, and how many events arrived.
const ROUND = `
const [batch, round, sessionId, english, done] = arguments;
const bridge = window.__VELLUMRY_BRIDGE__;
const post = (command, args = {}) => bridge.postMessage({command, args})
  .then((text) => text, (failure) => failure instanceof Error ? failure.message : String(failure))
  .then((text) => { try { return JSON.parse(text); } catch { return {shellFailure: text}; } });
const state = window.__stress ??= {events: 0};
if (!state.listening) {
  state.listening = true;
  const previous = globalThis.__VELLUMRY_EVENT__;
  globalThis.__VELLUMRY_EVENT__ = (delivery) => { state.events += 1; if (previous) previous(delivery); };
  await post("plugin:event|listen", {event: "updater://status", handler: 1});
}
const query = {offset: 0, limit: 30, source_product_ids: [], working_directories: [], updated_until: null, favorite_only: false};
const makers = [
  () => post("count_sessions_by_product"),
  () => post("list_sessions", {query}),
  () => post("get_ui_preferences"),
  () => post("list_recent_runs"),
  () => post("plugin:os|locale"),
  () => post("check_for_updates"),
  () => post("get_session_view", {sessionId}),
  () => post("search_sessions", {query: {text: english, offset: 0, limit: 20}}),
  () => post("export_session", {query: {session_id: sessionId, scope: "full_conversation", message_id: null, display_fields: ["user", "assistant"]}}),
  () => post("export_session_word", {query: {session_id: sessionId, scope: "full_conversation", message_id: null, display_fields: ["user", "assistant"]}}),
  () => post("is_session_favorite", {sessionId}),
  () => post("get_updater_status"),
];
const calls = [];
for (let i = 0; i < batch; i += 1) calls.push(makers[i % makers.length]());
if (round % 3 === 1) calls.push(post("check_for_updates"));
const answers = await Promise.all(calls);
done({
  settled: answers.length,
  shellFailures: answers.filter((a) => a && "shellFailure" in a).map((a) => a.shellFailure).slice(0, 3),
  unknown: answers.filter((a) => !a || !("ok" in a || "error" in a || "shellFailure" in a)).length,
  events: state.events,
});`;

// Calls that are still in flight when the page goes away: their answers find no page.
const ABANDON = `
const [sessionId, english] = arguments;
const bridge = window.__VELLUMRY_BRIDGE__;
for (let i = 0; i < 200; i += 1) {
  bridge.postMessage({command: i % 2 ? "get_session_view" : "search_sessions",
                      args: i % 2 ? {sessionId} : {query: {text: english, offset: 0, limit: 20}}}).catch(() => {});
}
bridge.postMessage({command: "check_for_updates", args: {}}).catch(() => {});
location.reload();`;

export async function run(app) {
  const { known, total } = app.fixture;
  await app.scanAll();
  const page = await app.call("list_sessions", {
    query: { offset: 0, limit: 100, source_product_ids: ["claude_code"], working_directories: [known.cwd], updated_until: null, favorite_only: false },
  });
  const session = page.ok.items.find((item) => item.title === known.title);
  assert.ok(session, "the known session is listed");

  await app.driver.manage().setTimeouts({ script: 300_000 });
  // Events seen by each page: a reload starts a new page whose count starts again at 0.
  let events = 0;
  let eventsOfEarlierPages = 0;
  for (let round = 0; round < ROUNDS; round += 1) {
    if (round === Math.floor(ROUNDS / 2)) {
      const rescan = await app.call("scan_all_sources");
      assert.ok("ok" in rescan, JSON.stringify(rescan));
    }
    if (round % 4 === 3) {
      eventsOfEarlierPages += events;
      events = 0;
      await app.script(ABANDON, session.session_id, known.english);
      // A script sent while the old page unloads fails; that only means "not yet".
      await app.waitFor(async () => (await app.script("return !!document.querySelector('.sidebar') && !window.__stress")
        .catch(() => false)) === true, "the reloaded page");
    }
    const result = await app.driver.executeAsyncScript(ROUND, BATCH, round, session.session_id, known.english);
    assert.equal(result.unknown, 0, `round ${round}: answers without an envelope`);
    assert.deepEqual(result.shellFailures, [], `round ${round}: shell failures`);
    assert.ok(result.settled >= BATCH, `round ${round}: ${result.settled} settled`);
    events = result.events;
    assert.equal(app.exitStatus(), null, "the program is still running");
  }
  // The update checks' status events reach the pages. A check's answer can come before the
  // events it pushes, so on a loaded machine a page's last round may end before any of them
  // arrived: wait for them rather than read the count at the round's end.
  if (eventsOfEarlierPages + events === 0) {
    await app.waitFor(async () => (await app.script("return window.__stress?.events ?? 0")) > 0,
                      "the update checks' status events");
  }
  const counts = await app.call("count_sessions_by_product");
  assert.equal(Object.values(counts.ok).reduce((a, b) => a + b, 0), total);
  const log = fs.existsSync(app.logFile) ? fs.readFileSync(app.logFile, "utf8") : "";
  assert.doesNotMatch(log, /AddressSanitizer|ThreadSanitizer|runtime error:/, "no sanitizer report");
}
