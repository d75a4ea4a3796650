// home: many-failing-files
// receipt-pages: the processing receipt of a scan that recorded 30,000 errors, read to its end in
// the real window as the user scrolls it. A heartbeat in the page (a 4 ms timer) records the
// longest gap between its beats in each step (a scroll to the end until more is listed); prints
// one JSON object with the gaps (longest, median, 95th percentile), the steps and the time to the
// end. A
// benchmark, not a test: nothing is asserted but that every error is shown in the end.
//   tests/e2e/run_journey.sh build/src/vellumry bench/e2e/receipt_pages.mjs ARTIFACT_DIR
import assert from "node:assert/strict";
import os from "node:os";
import { startHeartbeat, stopHeartbeat } from "../../tests/e2e/journeys/freeze.mjs";

const PAGE = 200;
const shownCodes = "return document.querySelectorAll('.receipt-panel .receipt-error-code').length";

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

export async function run(app) {
  const failing = app.fixture.known.failing_files;
  const scanStarted = Date.now();
  await app.scanAll();
  const scanMs = Date.now() - scanStarted;
  await app.click("Processing receipt");
  await app.waitFor(async () => (await app.script(shownCodes)) === PAGE, "the receipt's first page", 300_000);
  const total = await app.eventually(
    () => app.script("return document.querySelector('.receipt-error-count').textContent"),
    (text) => assert.match(text, /^200 of \d+ errors shown/),
    "the receipt's count",
  );
  const count = Number(/of (\d+)/.exec(total)[1]);
  assert.ok(count >= failing, `${count} errors for ${failing} unreadable files`);

  const gaps = [];
  const started = Date.now();
  // As the user scrolls: to the end, then again once more is listed.
  for (let shown = PAGE; shown < count;) {
    await startHeartbeat(app);
    await app.script("const panel = document.querySelector('.receipt-panel'); panel.scrollTop = panel.scrollHeight;");
    await app.waitFor(async () => (await app.script(shownCodes)) > shown, `more than ${shown} errors listed`, 300_000);
    gaps.push(await stopHeartbeat(app));
    shown = await app.script(shownCodes);
    if (gaps.length % 25 === 0) console.error(`  ${shown} of ${count} errors listed`);
  }
  const toEndMs = Date.now() - started;
  assert.equal(await app.script(shownCodes), count);
  console.log(JSON.stringify({
    bench: "receipt-pages",
    errors: count,
    steps: gaps.length,
    longest_gap_ms: Math.max(...gaps),
    median_gap_ms: quantile(gaps, 0.5),
    p95_gap_ms: quantile(gaps, 0.95),
    steps_over_100_ms: gaps.filter((gap) => gap > 100).length,
    to_end_ms: toEndMs,
    scan_ms: scanMs,
    load_average: os.loadavg()[0],
  }));
}
