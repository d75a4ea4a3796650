// Bench: "Show full message" of a 3 MB Markdown answer in Chromium. Reports the time from the click
// to the whole answer rendered (no part still waiting, the last step in the page) and the longest
// gap between two frames meanwhile (a requestAnimationFrame heartbeat), with the longest task
// Chromium saw. Run after `npx vite build --config bench/vite.config.ts`:
//   node bench/long_answer_bench.mjs [runs] [bytes] [cpu slowdown]
// A CPU slowdown above 1 (Chromium's own throttling) stands for a slow or busy machine, where each
// render costs that many times longer.
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const dist = join(dirname(fileURLToPath(import.meta.url)), "dist");
if (!existsSync(join(dist, "long_answer.html"))) {
  console.error("no bench page: run `npx vite build --config bench/vite.config.ts` in web/ first");
  process.exit(2);
}
const runs = Number(process.argv[2] ?? 3);
const bytes = Number(process.argv[3] ?? 3_000_000);
const slowdown = Number(process.argv[4] ?? 1);
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const server = createServer((request, response) => {
  const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)).replace(/^\/+/, "");
  try {
    const body = readFileSync(join(dist, path));
    response.writeHead(200, { "content-type": types[extname(path)] ?? "application/octet-stream" });
    response.end(body);
  } catch {
    response.writeHead(404).end();
  }
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const port = server.address().port;

const profile = mkdtempSync(join(tmpdir(), "vellumry-bench-"));
const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
// A fresh profile each time (Playwright passes it to Chromium as its --user-data-dir).
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium", headless: true, args, viewport: { width: 1280, height: 800 },
});
const results = [];
try {
  for (let run = 0; run < runs; run += 1) {
    const page = await browser.newPage();
    if (slowdown > 1) {
      const cdp = await browser.newCDPSession(page);
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: slowdown });
    }
    await page.goto(`http://127.0.0.1:${port}/long_answer.html?bytes=${bytes}`);
    await page.waitForSelector(".message-card.role-assistant .expand-button");
    const result = await page.evaluate(() => new Promise((resolve) => {
      const card = document.querySelector(".message-card.role-assistant");
      const last = `Step ${globalThis.__benchSteps - 1}`;
      let longestTask = 0;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) longestTask = Math.max(longestTask, entry.duration);
      }).observe({ type: "longtask" });
      let longestGap = 0;
      let gapsOver200 = 0;
      const gaps = [];
      let frames = 0;
      const start = performance.now();
      let previous = start;
      const beat = (now) => {
        const gap = now - previous;
        previous = now;
        frames += 1;
        longestGap = Math.max(longestGap, gap);
        if (gap > 200) gapsOver200 += 1;
        if (gap > 100) gaps.push(`${(now - start).toFixed(0)}:${gap.toFixed(0)}`);
        const whole = card.querySelector(".expand-button")?.textContent === "Collapse long message" &&
          card.querySelectorAll(".markdown-pending").length === 0 &&
          card.querySelector(".message-content").textContent.includes(last);
        if (whole) {
          // One more frame, so the last part's own layout counts as well.
          requestAnimationFrame((end) => resolve({
            totalMs: end - start, longestGapMs: Math.max(longestGap, end - previous), gapsOver200,
            frames, longestTaskMs: longestTask, gaps,
          }));
        } else {
          requestAnimationFrame(beat);
        }
      };
      requestAnimationFrame(beat);
      card.querySelector(".expand-button").click();
    }));
    results.push(result);
    console.log(`run ${run + 1}: total ${result.totalMs.toFixed(0)} ms, longest gap ${result.longestGapMs.toFixed(0)} ms, ` +
      `gaps over 200 ms ${result.gapsOver200}, frames ${result.frames}, longest task ${result.longestTaskMs.toFixed(0)} ms` +
      (result.gaps.length > 0 ? `; gaps over 100 ms (at:length) ${result.gaps.join(" ")}` : ""));
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
console.log(`median of ${runs} (CPU slowdown ${slowdown}): total ${median(results.map((r) => r.totalMs)).toFixed(0)} ms, ` +
  `longest gap ${median(results.map((r) => r.longestGapMs)).toFixed(0)} ms`);
