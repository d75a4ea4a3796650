// home: many-failing-files
// receipt-pages: the processing receipt of a scan that recorded 30,000 errors, read to its end in
// the real window as the user scrolls it. A heartbeat in the page (a 4 ms timer) records the
// longest gap between its beats in each step (once the list's end is drawn, a scroll to it until
// more is listed); prints one JSON object with the gaps (longest, median, 95th percentile), the
// steps, the time to the end, the longest gap and the web process's CPU time with the receipt
// open and idle (the machine's share, and the receipt's own cost at rest), and that CPU time per
// step. A benchmark, not a test: nothing is asserted but that every error is listed in the end and
// the last one's row is there. How many are listed is read from the list's count ("X of N errors
// shown", then "N errors"): the list keeps only the rows near the view in the page.
//   tests/e2e/run_journey.sh "$PWD/build/vellumry" bench/e2e/receipt_pages.mjs ARTIFACT_DIR
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import { startHeartbeat, stopHeartbeat } from "../../tests/e2e/journeys/freeze.mjs";

const PAGE = 200;
const SETTLE_MS = 2000;
const IDLE_MS = 5000;
const countText = "return document.querySelector('.receipt-panel .receipt-error-count').textContent";
// The list's end is there once the rows listed so far are drawn (a build that draws a page over
// several frames adds it after the last of them): a scroll before that would not reach the end.
const endDrawn = "return document.querySelector('.receipt-panel .receipt-errors-end') !== null";
const toEnd = "const panel = document.querySelector('.receipt-panel'); panel.scrollTop = panel.scrollHeight;";
// The place of the last error row in the page; a build that puts every row in the page has no
// places, and there it is the number of rows (so the benchmark runs against either, before/after).
const lastRowPlace = `const rows = [...document.querySelectorAll('.receipt-panel .receipt-error-row')];
  if (rows.length === 0) return document.querySelectorAll('.receipt-panel .receipt-error-code').length;
  return Math.max(...rows.map((row) => Number(row.getAttribute('aria-posinset'))));`;

async function listed(app) {
  const text = await app.script(countText);
  const match = /^(\d+) of (\d+) errors shown/.exec(text) ?? /^(\d+) errors/.exec(text);
  assert.ok(match, `the receipt's count reads "${text}"`);
  return Number(match[1]);
}

// The CPU time the page's processes (WebKit's web processes under this run) have used so far: what
// listing costs whatever the machine's load, where gaps also count the time others took.
function webProcessCpuMs() {
  const ticksPerSecond = 100;
  const stats = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const text = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const close = text.lastIndexOf(")");
      const fields = text.slice(close + 2).split(" ");
      stats.set(Number(name), { comm: text.slice(text.indexOf("(") + 1, close), parent: Number(fields[1]),
        cpu: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // A process that ended meanwhile.
    }
  }
  const under = (pid) => {
    for (let at = stats.get(pid)?.parent; at; at = stats.get(at)?.parent) if (at === process.pid) return true;
    return false;
  };
  let ticks = 0;
  for (const [pid, stat] of stats) if (stat.comm.startsWith("WebKitWebProces") && under(pid)) ticks += stat.cpu;
  return (ticks * 1000) / ticksPerSecond;
}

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
  const total = await app.eventually(
    () => app.script(countText),
    (text) => assert.match(text, /^200 of \d+ errors shown/),
    "the receipt's count",
  );
  const count = Number(/of (\d+)/.exec(total)[1]);
  const cpuBefore = webProcessCpuMs();
  assert.ok(count >= failing, `${count} errors for ${failing} unreadable files`);

  // The machine's own gaps at the time, the receipt open and nothing asked of it: on a busy
  // machine the page is not scheduled for tens of milliseconds whatever it does.
  // What the open receipt costs while nothing changes is its own CPU time then, once its opening
  // (the panel's slide, the first rows laid out) has passed.
  await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
  const idleCpuBefore = webProcessCpuMs();
  await startHeartbeat(app);
  await new Promise((resolve) => setTimeout(resolve, IDLE_MS));
  const idleGap = await stopHeartbeat(app);
  const idleCpuMs = webProcessCpuMs() - idleCpuBefore;

  const gaps = [];
  const started = Date.now();
  // As the user scrolls: to the end, then again once more is listed.
  for (let shown = PAGE; shown < count;) {
    await startHeartbeat(app);
    await app.waitFor(() => app.script(endDrawn), `the end of ${shown} errors drawn`, 300_000);
    await app.script(toEnd);
    await app.waitFor(async () => (await listed(app)) > shown, `more than ${shown} errors listed`, 300_000);
    gaps.push(await stopHeartbeat(app));
    shown = await listed(app);
    if (gaps.length % 25 === 0) console.error(`  ${shown} of ${count} errors listed`);
  }
  const toEndMs = Date.now() - started;
  const cpuMs = webProcessCpuMs() - cpuBefore;
  assert.equal(await app.script(countText), `${count} errors`);
  // The last error is there to read at the end of the list.
  await app.waitFor(async () => {
    await app.script(toEnd);
    return (await app.script(lastRowPlace)) === count;
  }, "the last error's row at the end of the list", 60_000);
  console.log(JSON.stringify({
    bench: "receipt-pages",
    errors: count,
    steps: gaps.length,
    longest_gap_ms: Math.max(...gaps),
    median_gap_ms: quantile(gaps, 0.5),
    p95_gap_ms: quantile(gaps, 0.95),
    steps_over_100_ms: gaps.filter((gap) => gap > 100).length,
    idle_longest_gap_ms: idleGap,
    idle_web_process_cpu_ms_per_s: Math.round(idleCpuMs / (IDLE_MS / 1000)),
    to_end_ms: toEndMs,
    web_process_cpu_ms_per_step: Math.round(cpuMs / gaps.length),
    scan_ms: scanMs,
    load_average: os.loadavg()[0],
  }));
}
