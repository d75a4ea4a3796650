// Bench: "Show full message" of a 3 MB Markdown answer in Chromium. Only the parts of an answer
// near the visible area are in the page, so "the whole answer" is measured as a user reaches it:
// from the click to the answer's top shown (every part meeting the view rendered), then the scroll
// bar dragged to the end and the answer's last step rendered there ("to the end", the total). The
// longest gap between two frames over all of it (a requestAnimationFrame heartbeat) and the longest
// task Chromium saw are reported. Run after `npx vite build --config bench/vite.config.ts`:
//   node bench/long_answer_bench.mjs [runs] [bytes] [cpu slowdown] [--breakdown] [--through=N]
// --through=N then scrolls from the top to the end in steps of N views, each step's view rendered
// before the next, and counts the answer's parts that were ever in the page: every one should be.
// --breakdown also records a Chromium trace and a script profile of each run and prints where the
// page's main thread spent its time: its busiest trace events (script, style, layout, paint,
// garbage collection; nested events overlap, so they do not add up) and the functions that took
// the most samples themselves (the browser's own, such as createTextNode, by name; the bundle's
// minified). It tells which cost a change should cut; the recording slows the run itself.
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
const breakdown = process.argv.includes("--breakdown");
/** With --through=N, the answer is also scrolled from its top to its end in steps of N views. */
const through = Number(process.argv.find((arg) => arg.startsWith("--through="))?.slice("--through=".length) ?? 0);
const [runsArg, bytesArg, slowdownArg] = process.argv.slice(2).filter((arg) => !arg.startsWith("--"));
const runs = Number(runsArg ?? 3);
const bytes = Number(bytesArg ?? 3_000_000);
const slowdown = Number(slowdownArg ?? 1);
/** Trace events printed per run with --breakdown, the costliest first. */
const BREAKDOWN_LINES = 14;
/** Microseconds between two samples of the script profile. */
const PROFILE_INTERVAL_US = 500;
/** Trace categories that name the main thread's tasks, renders and collections. */
const TRACE_CATEGORIES = "devtools.timeline,disabled-by-default-devtools.timeline,v8.execute";

/** Starts a trace of the page; answers a function that ends it and resolves to its events. */
async function startTrace(cdp) {
  const events = [];
  cdp.on("Tracing.dataCollected", (data) => events.push(...data.value));
  await cdp.send("Tracing.start", { categories: TRACE_CATEGORIES, transferMode: "ReportEvents" });
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: PROFILE_INTERVAL_US });
  await cdp.send("Profiler.start");
  return async () => {
    const { profile } = await cdp.send("Profiler.stop");
    const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.end");
    await complete;
    return { events, profile };
  };
}

/** Milliseconds of samples each function took itself, by name, the costliest first. */
function selfTimes(profile) {
  const names = new Map(profile.nodes.map((node) => [node.id, node.callFrame.functionName || "(anonymous)"]));
  const times = new Map();
  profile.samples.forEach((id, index) => {
    const name = names.get(id);
    times.set(name, (times.get(name) ?? 0) + (profile.timeDeltas[index] ?? 0) / 1000);
  });
  return [...times].sort((a, b) => b[1] - a[1]);
}

/** Milliseconds and count of each complete event on the page's main thread, the costliest first. */
function mainThreadCosts(events) {
  const main = new Set(events.filter((event) => event.name === "thread_name" && event.args?.name === "CrRendererMain")
    .map((event) => `${event.pid}:${event.tid}`));
  const costs = new Map();
  for (const event of events) {
    if (event.ph !== "X" || !event.dur || !main.has(`${event.pid}:${event.tid}`)) continue;
    // V8's own steps of a collection or an interrupt repeat their parent's time.
    if (event.name.startsWith("V8.")) continue;
    const cost = costs.get(event.name) ?? { ms: 0, count: 0 };
    cost.ms += event.dur / 1000;
    cost.count += 1;
    costs.set(event.name, cost);
  }
  return [...costs].sort((a, b) => b[1].ms - a[1].ms);
}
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
    const cdp = slowdown > 1 || breakdown ? await browser.newCDPSession(page) : null;
    if (slowdown > 1) await cdp.send("Emulation.setCPUThrottlingRate", { rate: slowdown });
    await page.goto(`http://127.0.0.1:${port}/long_answer.html?bytes=${bytes}`);
    await page.waitForSelector(".message-card.role-assistant .expand-button");
    const endTrace = breakdown ? await startTrace(cdp) : null;
    const result = await page.evaluate(async ({ through }) => {
      const column = document.getElementById("root");
      const card = document.querySelector(".message-card.role-assistant");
      const content = card.querySelector(".message-content");
      const last = `Step ${globalThis.__benchSteps - 1}`;
      let longestTask = 0;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) longestTask = Math.max(longestTask, entry.duration);
      }).observe({ type: "longtask" });
      const start = performance.now();
      const gaps = [];
      let longestGap = 0;
      let gapsOver200 = 0;
      let frames = 0;
      let previous = start;
      /** Every unit of the answer that has been in the page, by its number. */
      const renderedUnits = new Set();
      /**
       * Whether what the column shows of the answer has rendered: no empty block or unit still
       * waiting for its turn meets the visible area, and something of the answer does.
       */
      const viewSettled = () => {
        const view = column.getBoundingClientRect();
        const seen = (element) => {
          const box = element.getBoundingClientRect();
          return box.bottom > view.top && box.top < view.bottom;
        };
        for (const slot of card.querySelectorAll(".message-unit-slot")) renderedUnits.add(slot.dataset.unit);
        if ([...card.querySelectorAll(".markdown-pending")].some(seen)) return false;
        // The room of the parts not in the page.
        if ([...card.querySelectorAll(".message-unit-space")].some((space) => space.offsetHeight > 0 && seen(space))) return false;
        return content.textContent.length > 0;
      };
      /** Counts the frame at `now` and the gap since the one before. */
      const count = (now) => {
        const gap = now - previous;
        previous = now;
        frames += 1;
        longestGap = Math.max(longestGap, gap);
        if (gap > 200) gapsOver200 += 1;
        if (gap > 100) gaps.push(`${(now - start).toFixed(0)}:${gap.toFixed(0)}`);
      };
      /** Resolves at the first frame (after one more, for its layout) at which `done` holds. */
      const until = (done) => new Promise((resolve) => {
        const beat = (now) => {
          count(now);
          if (done()) requestAnimationFrame((end) => {
            count(end);
            resolve(end - start);
          });
          else requestAnimationFrame(beat);
        };
        requestAnimationFrame(beat);
      });
      const expandButton = card.querySelector(".expand-button");
      const shown = until(() => expandButton.textContent === "Collapse long message" && viewSettled());
      expandButton.click();
      const shownMs = await shown;
      // The scroll bar dragged to the end: the answer's last step is rendered where it was reached.
      column.scrollTop = column.scrollHeight;
      const endMs = await until(() => viewSettled() && content.textContent.includes(last));
      const result = { shownMs, totalMs: endMs };
      if (through > 0) {
        // Back to the top, then down the whole answer in steps of `through` views, each step's
        // view rendered before the next is taken.
        const throughStart = performance.now();
        const gapsBefore = gapsOver200;
        column.scrollTop = 0;
        await until(viewSettled);
        let steps = 0;
        for (;;) {
          const before = column.scrollTop;
          column.scrollTop = before + column.clientHeight * through;
          if (column.scrollTop <= before) break;
          steps += 1;
          await until(viewSettled);
        }
        const slots = Number(card.querySelector(".message-units")?.dataset.units ?? 0);
        Object.assign(result, {
          throughMs: performance.now() - throughStart, throughSteps: steps, throughGapsOver200: gapsOver200 - gapsBefore,
          unitsRendered: renderedUnits.size, units: slots,
        });
      }
      return Object.assign(result, {
        longestGapMs: longestGap, gapsOver200, frames, longestTaskMs: longestTask,
        nodes: document.getElementsByTagName("*").length, gaps,
      });
    }, { through });
    const recorded = endTrace ? await endTrace() : null;
    results.push(result);
    console.log(`run ${run + 1}: shown ${result.shownMs.toFixed(0)} ms, to the end ${result.totalMs.toFixed(0)} ms, longest gap ${result.longestGapMs.toFixed(0)} ms, ` +
      `gaps over 200 ms ${result.gapsOver200}, frames ${result.frames}, longest task ${result.longestTaskMs.toFixed(0)} ms` +
      `, nodes in the page ${result.nodes}` +
      (result.throughSteps !== undefined
        ? `; through the answer ${result.throughSteps} steps in ${result.throughMs.toFixed(0)} ms, ` +
          `${result.throughGapsOver200} gaps over 200 ms, units rendered ${result.unitsRendered} of ${result.units}`
        : "") +
      (result.gaps.length > 0 ? `; gaps over 100 ms (at:length) ${result.gaps.join(" ")}` : ""));
    if (recorded) {
      console.log("  main thread's trace events (ms, count):");
      for (const [name, cost] of mainThreadCosts(recorded.events).slice(0, BREAKDOWN_LINES)) {
        console.log(`    ${cost.ms.toFixed(0).padStart(7)} ${String(cost.count).padStart(6)}  ${name}`);
      }
      console.log("  script profile, time in the function itself (ms):");
      for (const [name, ms] of selfTimes(recorded.profile).slice(0, BREAKDOWN_LINES)) {
        console.log(`    ${ms.toFixed(0).padStart(7)}  ${name}`);
      }
    }
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
console.log(`median of ${runs} (CPU slowdown ${slowdown}): shown ${median(results.map((r) => r.shownMs)).toFixed(0)} ms, ` +
  `to the end ${median(results.map((r) => r.totalMs)).toFixed(0)} ms, ` +
  `longest gap ${median(results.map((r) => r.longestGapMs)).toFixed(0)} ms`);
