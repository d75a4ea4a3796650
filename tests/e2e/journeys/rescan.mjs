// A home that changes between scans: after the first, a Claude Code transcript gets a broken
// line in its middle and a Codex rollout grows past the size limit. The second scan keeps both
// sessions with their titles and search rows, and its receipt counts the two damaged files and
// the resumed transcript that shares a session, naming the damaged files by their paths. Then the
// rollout is emptied, the transcript cut inside its first record and the AntiGravity
// conversations folder taken away: the third scan still keeps both sessions (titles, search rows,
// a favourite), and its receipt names the two files and the missing folder. The transcript that
// shares the known session is away from the second scan on, so that the damaged transcript is
// the session's only file; put back, it takes the session at the fourth scan (its words found,
// the conversation opens), the cut transcript being one more file of it. At the fifth the Codex
// folder is a symbolic link, which fails it as a whole: the receipt names the folder. The journey
// puts every file it touched back as it was, so the agents' folders end as they began.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const ROLLOUT_TITLE = "Calibrate the tidewater gauge";
const ROLLOUT_WORD = "brinemarker";
const ROLLOUT = "2025/03/09/rollout-2025-03-09T10-00-00-7d1e0000-0000-4000-8000-00000000c0de.jsonl";
const TRANSCRIPT = "-home-dev-projects-lighthouse/a1e0c0de-0000-4000-8000-000000000001.jsonl";
const SUBAGENT = "-home-dev-projects-lighthouse/agent-5e1f0a2b.jsonl";
// Past the 64 MiB a source file may have; the file is sparse, so it costs no disk.
const GROWN_BYTES = 65 * 1024 * 1024;

function rollout() {
  const record = (timestamp, type, payload) => JSON.stringify({ timestamp, type, payload });
  return [
    record("2025-03-09T10:00:00Z", "session_meta",
      { id: "7d1e0000-0000-4000-8000-00000000c0de", timestamp: "2025-03-09T10:00:00Z", cwd: "/home/dev/projects/harbour" }),
    record("2025-03-09T10:00:01Z", "response_item",
      { type: "message", role: "user", content: [{ type: "input_text", text: ROLLOUT_TITLE }] }),
    record("2025-03-09T10:00:02Z", "response_item",
      { type: "message", role: "assistant", content: [{ type: "output_text", text: `The ${ROLLOUT_WORD} reads two metres.` }] }),
  ].join("\n") + "\n";
}

// A transcript that carries the session id of `transcript` (as a subagent's or a resumed one does).
function sharingTranscript(transcript) {
  const sessionId = transcript.split("\n").filter(Boolean).map((line) => JSON.parse(line).sessionId).find(Boolean);
  assert.ok(sessionId, "the known transcript names its session");
  return JSON.stringify({
    type: "user", sessionId, uuid: "5e1f0a2b-0000-4000-8000-000000000001", timestamp: "2025-03-02T09:30:00Z",
    cwd: "/home/dev/projects/lighthouse", message: { role: "user", content: "Count the spare wicks" },
  }) + "\n";
}

async function scan(app, label, total) {
  await app.navigate("Sources");
  const before = (await app.call("list_recent_runs")).ok?.[0]?.processing_run_id ?? null;
  await app.click(label);
  const run = await app.waitFor(async () => {
    const latest = (await app.call("list_recent_runs")).ok?.[0];
    const done = latest && latest.processing_run_id !== before && !["queued", "running", "cancelling"].includes(latest.status);
    return done ? latest : false;
  }, "the scan to end");
  await app.waitForText(`Cataloged ${total} conversations`, "the catalogue to show");
  return run;
}

// The receipt of `run` once the interface has caught up with its end (it polls the run).
async function receipt(app, run, status) {
  await app.click("Processing receipt");
  await app.css(".receipt-panel");
  const read = () => app.script(`const panel = document.querySelector('.receipt-panel');
    return {
      id: panel.querySelector('.run-id')?.textContent.trim(),
      status: panel.querySelector('.run-status')?.textContent.trim(),
      rows: Object.fromEntries([...panel.querySelectorAll('dl > div')].map((row) =>
        [row.querySelector('dt').textContent.trim(), row.querySelector('dd').textContent.trim()])),
      codes: [...panel.querySelectorAll('.receipt-error-code')].map((code) => code.textContent.trim()),
      places: [...panel.querySelectorAll('.receipt-error-place')].map((place) => place.textContent.trim()),
    };`);
  const shown = await app.waitFor(async () => {
    const panel = await read();
    return panel.id === run.processing_run_id && panel.status === status ? panel : false;
  }, `the receipt of ${run.processing_run_id} to read ${status}`);
  await app.click("×");
  return shown;
}

async function titlesListed(app) {
  await app.navigate("Conversations");
  return app.script("return [...document.querySelectorAll('.session-row-main .session-title')].map((title) => title.textContent.trim())");
}

// Waits until the library lists the known session and the rollout's, each under its title.
async function bothListed(app, when) {
  await app.waitFor(async () => {
    const titles = await titlesListed(app);
    return titles.includes(app.fixture.known.title) && titles.includes(ROLLOUT_TITLE);
  }, `both sessions to be listed with their titles ${when}`);
}

async function hits(app, text) {
  const answer = await app.call("search_sessions", { query: { text, offset: 0, limit: 20 } });
  assert.ok(answer.ok, `search for ${text}: ${JSON.stringify(answer.error)}`);
  return answer.ok.total;
}

export async function run(app) {
  const { home, known, total } = app.fixture;
  const claude = path.join(home, ".claude", "projects");
  const codex = path.join(home, ".codex", "sessions");
  const transcriptPath = path.join(claude, TRANSCRIPT);
  const rolloutPath = path.join(codex, ROLLOUT);
  const subagentPath = path.join(claude, SUBAGENT);
  const conversations = path.join(home, ".gemini", "antigravity-cli", "conversations");
  const conversationsAway = `${conversations}.away`;
  let rolloutSession = null;
  const transcript = fs.readFileSync(transcriptPath, "utf8");
  const month = path.join(codex, "2025", "03");
  const addedMonth = !fs.existsSync(month);
  try {
    fs.mkdirSync(path.dirname(rolloutPath), { recursive: true });
    fs.writeFileSync(rolloutPath, rollout());
    // Older than the transcript whose session it shares, so that the catalogue keeps that one.
    fs.writeFileSync(subagentPath, sharingTranscript(transcript));
    const older = new Date(fs.statSync(transcriptPath).mtimeMs - 3_600_000);
    fs.utimesSync(subagentPath, older, older);

    // A healthy home: the shared session is counted, not reported.
    const first = await scan(app, "Start scan", total + 1);
    assert.equal(first.status, "succeeded", JSON.stringify(first.errors));
    assert.deepEqual(await receipt(app, first, "Complete"), {
      id: first.processing_run_id,
      status: "Complete",
      rows: {
        "Task type": "Scan of all sources", "Conversations added": String(total + 1), "Damaged items": "0",
        "Duplicate files": "1", "Unknown records": "0", "Missing attachments": "0", "External transfer": "None",
      },
      codes: [],
      places: [],
    });
    assert.equal(await hits(app, known.english), known.english_hits);
    assert.equal(await hits(app, ROLLOUT_WORD), 1);

    // The home changes: a line broken in the middle of a transcript, a rollout grown too large;
    // the transcript that shares its session is away, so the broken one is its only file.
    fs.rmSync(subagentPath);
    const lines = transcript.split("\n");
    lines.splice(2, 0, '{"type":"user","message":{"role":"user","content":"cut off');
    fs.writeFileSync(transcriptPath, lines.join("\n"));
    fs.truncateSync(rolloutPath, GROWN_BYTES);

    const second = await scan(app, "Scan again", total + 1);
    assert.equal(second.status, "partially_succeeded");
    // One error for each damaged file, naming it by its path below its agent's folder.
    const named = second.errors.map((error) => `${error.code} ${error.details?.relative_path}`).sort();
    assert.deepEqual(named, [`json_invalid ${TRANSCRIPT}`, `source_size_limit ${ROLLOUT}`]);

    const shown = await receipt(app, second, "Partially complete");
    assert.equal(shown.rows["Damaged items"], "2");
    assert.equal(shown.rows["Duplicate files"], "0");
    assert.deepEqual(shown.codes.sort(), ["json_invalid", "source_size_limit"]);
    // The receipt names each file by its path below its agent's folder.
    assert.deepEqual(shown.places.sort(), [TRANSCRIPT, ROLLOUT].sort());

    // Both sessions stay, with their titles and their search rows.
    await bothListed(app, "after their files were damaged");
    assert.equal(await hits(app, known.english), known.english_hits);
    assert.equal(await hits(app, ROLLOUT_WORD), 1);

    // Still there and readable, the files name no session any more; a folder of the product is gone.
    const found = await app.call("search_sessions", { query: { text: ROLLOUT_WORD, offset: 0, limit: 5 } });
    rolloutSession = found.ok.items[0].session_id;
    assert.ok((await app.call("set_session_favorite", { sessionId: rolloutSession, isFavorite: true })).ok !== undefined);
    fs.truncateSync(rolloutPath, 0);
    fs.writeFileSync(transcriptPath, transcript.slice(0, transcript.indexOf("\n") >> 1));
    fs.renameSync(conversations, conversationsAway);

    const third = await scan(app, "Scan again", total + 1);
    assert.equal(third.status, "partially_succeeded");
    const thirdNamed = third.errors.map((error) => `${error.code} ${error.details?.relative_path}`).sort();
    assert.deepEqual(thirdNamed, [
      `claude_code.session_id_missing ${TRANSCRIPT}`, `codex.session_metadata_missing ${ROLLOUT}`,
      "source_open conversations",
    ]);
    const thirdShown = await receipt(app, third, "Partially complete");
    assert.equal(thirdShown.rows["Damaged items"], "2");
    assert.equal(thirdShown.rows["Duplicate files"], "0");
    assert.deepEqual(thirdShown.places.sort(), [TRANSCRIPT, ROLLOUT, "Antigravity · conversations"].sort());
    await bothListed(app, "after their files were emptied");
    assert.equal(await hits(app, known.english), known.english_hits);
    assert.equal(await hits(app, ROLLOUT_WORD), 1);
    assert.equal((await app.call("is_session_favorite", { sessionId: rolloutSession })).ok, true);

    // A readable file of the known session comes back: the session moves to it, whose words are
    // found and which opens; the cut transcript is one more file of the session, no fault.
    fs.writeFileSync(subagentPath, sharingTranscript(transcript));
    const fourth = await scan(app, "Scan again", total + 1);
    const fourthNamed = fourth.errors.map((error) => `${error.code} ${error.details?.relative_path}`).sort();
    assert.deepEqual(fourthNamed, [`codex.session_metadata_missing ${ROLLOUT}`, "source_open conversations"]);
    const fourthShown = await receipt(app, fourth, "Partially complete");
    assert.equal(fourthShown.rows["Damaged items"], "1");
    assert.equal(fourthShown.rows["Duplicate files"], "1");
    await app.waitFor(async () => {
      const titles = await titlesListed(app);
      return titles.includes("Count the spare wicks") && !titles.includes(known.title);
    }, "the known session to be listed under its readable file's title");
    assert.equal(await hits(app, "spare wicks"), 1);
    const moved = await app.call("search_sessions", { query: { text: "spare wicks", offset: 0, limit: 5 } });
    const view = await app.call("get_session_view", { sessionId: moved.ok.items[0].session_id });
    assert.ok(view.ok, `the moved session opens: ${JSON.stringify(view.error)}`);

    // The Codex folder fails as a whole: the receipt names it, not ".".
    fs.renameSync(codex, `${codex}.real`);
    fs.symlinkSync(`${codex}.real`, codex);
    try {
      const fifth = await scan(app, "Scan again", total + 1);
      const fifthShown = await receipt(app, fifth, "Partially complete");
      assert.ok(fifthShown.places.includes("Codex · ~/.codex/sessions"), JSON.stringify(fifthShown.places));
      assert.ok(!fifthShown.places.some((place) => place.endsWith(" · .")), JSON.stringify(fifthShown.places));
    } finally {
      fs.rmSync(codex);
      fs.renameSync(`${codex}.real`, codex);
    }
  } finally {
    if (rolloutSession) await app.call("set_session_favorite", { sessionId: rolloutSession, isFavorite: false });
    if (fs.existsSync(conversationsAway)) fs.renameSync(conversationsAway, conversations);
    fs.writeFileSync(transcriptPath, transcript);
    fs.rmSync(addedMonth ? month : path.dirname(rolloutPath), { recursive: true, force: true });
    fs.rmSync(subagentPath, { force: true });
  }
}
