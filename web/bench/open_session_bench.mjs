// Bench: a session of many short messages in the reading pane, in Chromium. Steps, each timed from
// its start until the page has settled on what it shows: opening a short session (the page warm,
// as after a few opens), opening the long one, going down to its last message as dragging the
// scroll bar would, opening it again at a hit far down, and going from there to the end as a
// script setting the column's place does (a smooth scroll over the cards between). Each reports
// the longest gap between two frames (a requestAnimationFrame heartbeat), the longest task
// Chromium saw and how long the step took. Run after
// `npx vite build --config bench/vite.config.ts`:
//   node bench/open_session_bench.mjs [runs] [messages] [cpu slowdown] [--profile] [--frames]
// A CPU slowdown above 1 (Chromium's own throttling) stands for a slow or busy machine. With
// --profile, the functions that spent the most time during each step are listed as well; with
// --frames, each long frame of a step, with the callbacks that ran in it (what called them, when
// in the frame, for how long, and how much of it was a layout they forced).
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

// VELLUMRY_BENCH_DIST: another build of the page (to compare two versions in one run).
const dist = process.env.VELLUMRY_BENCH_DIST ?? join(import.meta.dirname, "dist");
if (!existsSync(join(dist, "open_session.html"))) {
  console.error("no bench page: run `npx vite build --config bench/vite.config.ts` in web/ first");
  process.exit(2);
}
const positional = process.argv.slice(2).filter((arg) => !arg.startsWith("--"));
const runs = Number(positional[0] ?? 3);
const count = Number(positional[1] ?? 50_000);
const slowdown = Number(positional[2] ?? 1);
const profile = process.argv.includes("--profile");
const frames = process.argv.includes("--frames");
// Frames at least this long are listed by --frames.
const LONG_FRAME_MS = 100;
// Frames in a row that must show the step's end before it counts as settled.
const SETTLED_FRAMES = 10;
const PROFILE_TOP = 12;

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

// Runs `start` (a function's source, called in the page) and watches frames until `done` (another)
// has answered true for SETTLED_FRAMES frames in a row.
async function timeStep(page, start, done) {
  return page.evaluate(({ start, done, settledFrames, longFrame }) => new Promise((resolve) => {
    const begin = new Function(`return (${start})()`);
    const finished = new Function(`return (${done})()`);
    let longestTask = 0;
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) longestTask = Math.max(longestTask, entry.duration);
    });
    observer.observe({ type: "longtask" });
    const longFrames = [];
    const frameObserver = new PerformanceObserver((list) => {
      for (const frame of list.getEntries()) {
        if (longFrame === null || frame.duration < longFrame) continue;
        const scripts = frame.scripts.map((script) =>
          `${script.invoker} @${(script.startTime - frame.startTime).toFixed(0)} ${script.duration.toFixed(0)} ms` +
          (script.forcedStyleAndLayoutDuration > 0 ? ` (forced layout ${script.forcedStyleAndLayoutDuration.toFixed(0)})` : ""));
        longFrames.push(`at ${(frame.startTime - t0).toFixed(0)}: ${frame.duration.toFixed(0)} ms, rendering from ` +
          `${(frame.renderStart - frame.startTime).toFixed(0)}; ${scripts.join(", ")}`);
      }
    });
    if (longFrame !== null) frameObserver.observe({ type: "long-animation-frame" });
    const gaps = [];
    let longestGap = 0, gapsOver200 = 0, frames = 0, still = 0;
    const t0 = performance.now();
    let previous = t0;
    const beat = (now) => {
      const gap = now - previous;
      previous = now;
      frames += 1;
      longestGap = Math.max(longestGap, gap);
      if (gap > 200) gapsOver200 += 1;
      if (gap > 100) gaps.push(`${(now - t0).toFixed(0)}:${gap.toFixed(0)}`);
      still = finished() ? still + 1 : 0;
      if (still >= settledFrames) {
        observer.disconnect();
        frameObserver.disconnect();
        resolve({ longFrames, totalMs: now - t0, longestGapMs: longestGap, gapsOver200, frames, longestTaskMs: longestTask, gaps });
      } else {
        requestAnimationFrame(beat);
      }
    };
    requestAnimationFrame(beat);
    begin();
  }), { start: start.toString(), done: done.toString(), settledFrames: SETTLED_FRAMES, longFrame: frames ? LONG_FRAME_MS : null });
}

const STEPS = [
  {
    name: "open a short session",
    start: () => void globalThis.__benchOpen(null, globalThis.__benchShort),
    done: () => document.querySelector(".viewer-header h2")?.textContent === "A short neighbour session" &&
      document.querySelectorAll(".message-card").length === 2,
  },
  {
    name: "open",
    start: () => void globalThis.__benchOpen(null),
    done: () => document.querySelector(".viewer-header h2")?.textContent === "Many short messages" &&
      document.querySelectorAll(".message-card:not(.message-arriving)").length > 2,
  },
  {
    name: "to the end",
    // Down to the end a step each frame, as dragging the scroll bar would.
    start: () => {
      const column = document.querySelector(".viewer-column");
      const down = () => {
        if (column.textContent.includes(globalThis.__benchLast)) return;
        column.scrollTo({ top: column.scrollHeight, behavior: "instant" });
        requestAnimationFrame(down);
      };
      down();
    },
    done: () => document.querySelector(".viewer-column").textContent.includes(globalThis.__benchLast) &&
      document.querySelectorAll(".message-arriving").length === 0,
  },
  {
    name: "open at a deep hit",
    start: () => void globalThis.__benchOpen(globalThis.__benchDeep),
    done: () => {
      const card = document.querySelector(".message-card.highlighted");
      if (!card || document.querySelectorAll(".message-arriving").length > 0) return false;
      const r = card.getBoundingClientRect();
      return r.top >= 0 && r.top < innerHeight;
    },
  },
  {
    name: "from the hit to the end, as a script sets the column's place",
    // The column scrolls smoothly (its style asks so) over every card between; set again once
    // it has come to rest short of the last message, as the end moves while cards are measured
    // (set at every frame, each smooth scroll would start again slowly).
    start: () => {
      const column = document.querySelector(".viewer-column");
      let previous = null;
      const down = () => {
        if (column.textContent.includes(globalThis.__benchLast)) return;
        if (column.scrollTop === previous) column.scrollTop = column.scrollHeight;
        previous = column.scrollTop;
        requestAnimationFrame(down);
      };
      column.scrollTop = column.scrollHeight;
      requestAnimationFrame(down);
    },
    done: () => document.querySelector(".viewer-column").textContent.includes(globalThis.__benchLast) &&
      document.querySelectorAll(".message-arriving").length === 0,
  },
];

// The functions that spent the most time in a CPU profile, by self time.
function topFunctions(cpuProfile) {
  const self = new Map();
  const byId = new Map(cpuProfile.nodes.map((node) => [node.id, node]));
  const intervals = cpuProfile.timeDeltas;
  cpuProfile.samples.forEach((id, index) => {
    const node = byId.get(id);
    const { functionName, url, lineNumber } = node.callFrame;
    const key = `${functionName || "(anonymous)"} ${url.split("/").pop()}:${lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (intervals[index] ?? 0) / 1000);
  });
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, PROFILE_TOP);
}

const profileDir = mkdtempSync(join(tmpdir(), "vellumry-bench-"));
const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launchPersistentContext(profileDir, {
  executablePath: "/usr/bin/chromium", headless: true, args, viewport: { width: 1180, height: 760 },
});
const results = STEPS.map(() => []);
try {
  for (let run = 0; run < runs; run += 1) {
    const page = await browser.newPage();
    const cdp = await browser.newCDPSession(page);
    if (slowdown > 1) await cdp.send("Emulation.setCPUThrottlingRate", { rate: slowdown });
    await page.goto(`http://127.0.0.1:${port}/open_session.html?messages=${count}`);
    await page.waitForFunction(() => globalThis.__benchReady === true);
    if (run === 0) console.log(`an opening of ${await page.evaluate(() => globalThis.__benchOpeningChars)} characters`);
    for (const [index, step] of STEPS.entries()) {
      if (profile) {
        await cdp.send("Profiler.enable");
        await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
        await cdp.send("Profiler.start");
      }
      const result = await timeStep(page, step.start, step.done);
      results[index].push(result);
      console.log(`run ${run + 1}, ${step.name}: ${result.totalMs.toFixed(0)} ms, longest gap ${result.longestGapMs.toFixed(0)} ms, ` +
        `gaps over 200 ms ${result.gapsOver200}, longest task ${result.longestTaskMs.toFixed(0)} ms` +
        (result.gaps.length > 0 ? `; gaps over 100 ms (at:length) ${result.gaps.join(" ")}` : ""));
      for (const frame of result.longFrames) console.log(`    frame ${frame}`);
      if (profile) {
        const { profile: cpuProfile } = await cdp.send("Profiler.stop");
        for (const [name, ms] of topFunctions(cpuProfile)) console.log(`    ${ms.toFixed(1).padStart(8)} ms  ${name}`);
      }
    }
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
  rmSync(profileDir, { recursive: true, force: true });
}
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
for (const [index, step] of STEPS.entries()) {
  console.log(`median of ${runs} (${count} messages, CPU slowdown ${slowdown}), ${step.name}: ` +
    `${median(results[index].map((r) => r.totalMs)).toFixed(0)} ms, longest gap ${median(results[index].map((r) => r.longestGapMs)).toFixed(0)} ms, ` +
    `longest task ${median(results[index].map((r) => r.longestTaskMs)).toFixed(0)} ms`);
}
