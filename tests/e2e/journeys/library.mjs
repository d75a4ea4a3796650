// Start, the first scan with its progress, the counts per agent, the library's filters.
import assert from "node:assert/strict";

export async function run(app) {
  const { counts, total } = app.fixture;
  // A fresh home: nothing is indexed and the library offers the first scan.
  await app.waitForText("No local catalog yet");

  await app.navigate("Sources");
  await app.waitForText("No local index yet");
  // Every state the scan card goes through, as the page renders it.
  await app.script(`
    window.__scanStates = [];
    const record = () => {
      const progress = document.querySelector('.unified-card-progress');
      if (progress) window.__scanStates.push(progress.innerText.replace(/\\s+/g, ' ').trim());
    };
    new MutationObserver(record).observe(document.body, {subtree: true, childList: true, characterData: true});`);
  await app.click("Start scan");
  await app.waitForText("Local index ready", "the scan to finish");
  const states = await app.script("return window.__scanStates");
  assert.ok(states.length > 0, "the scan showed its progress");
  assert.ok(states.some((text) => /\d+ \/ (\d+|…) files/.test(text)), `file progress shown: ${states.join(" | ")}`);

  await app.waitForText(`Cataloged ${total} conversations`);
  await app.eventually(() => app.script(`return Object.fromEntries([...document.querySelectorAll('.source-row')].map((row) =>
    [row.querySelector('.source-row-name')?.textContent.trim(), row.querySelector('.source-row-count')?.textContent.trim()]))`),
  (rows) => assert.deepEqual(rows, {
    "Claude Code": `${counts.claude_code} conversations`,
    Codex: `${counts.codex} conversations`,
    Antigravity: `${counts.antigravity} conversations`,
  }), "the count of each source");

  await app.navigate("Conversations");
  await app.waitForText(`${total} local conversations`);
}
