// home: long-message large-output failing-files
// The window keeps answering while it shows or moves a lot of text: a 1.5 MB log pasted into a
// message, a long answer without line breaks, Word and Markdown exports of a session with 10 MB
// of tool output, and a library whose scans recorded thousands of errors. One case each, in a
// table. A heartbeat timer in the page records the longest gap between its beats while a case
// runs; on a loaded machine that gap says little, so the figures are printed, not asserted. What
// is asserted is the structure that keeps the page free: a long text arrives cut and then in
// pieces, an export's document never passes through the page, a list of runs and the poll of a
// running scan stay small, and where GL is a software rasterizer the page's layers are painted on
// the CPU (on the GPU path each new kind of drawing waits for a shader compiled by LLVM, and a
// filter change before the Word export held the page for over half a second).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { answerFileDialog } from "../lib/dialogs.mjs";

// The most a message shows before "Show full message" (16 KiB), with room for the piece that
// reaches past it.
const FIRST_PART_ROOM = 16 * 1024 + 8 * 1024;
// The most any one bridge answer may carry while an export runs: a record, never a document.
const EXPORT_REPLY_BOUND = 64 * 1024;
// A listed run, and the poll of a running scan, carry at most this many errors.
const LISTED_RUN_ERRORS = 50;
// The most a poll of a running scan may carry: 50 errors and the run's record.
const POLL_REPLY_BOUND = 64 * 1024;
// Errors the receipt reads at a time.
const RECEIPT_PAGE_ERRORS = 200;

export async function startHeartbeat(app) {
  await app.script(`
    const beat = { last: performance.now(), longest: 0, on: true };
    window.__heartbeat = beat;
    const tick = () => {
      const now = performance.now();
      beat.longest = Math.max(beat.longest, now - beat.last);
      beat.last = now;
      if (beat.on) setTimeout(tick, 4);
    };
    setTimeout(tick, 4);`);
}

export async function stopHeartbeat(app) {
  return app.script("const beat = window.__heartbeat; beat.on = false; return Math.round(beat.longest);");
}

// Records, in the page, every bridge call from now on: its command and the length of its answer.
export async function recordBridge(app) {
  await app.script(`
    const handler = window.__VELLUMRY_BRIDGE__;
    const prototype = Object.getPrototypeOf(handler);
    if (!prototype.__recorded) {
      const post = prototype.postMessage;
      prototype.__recorded = [];
      prototype.postMessage = function (message) {
        const entry = { command: message?.command, replyLength: null, argsLength: JSON.stringify(message?.args ?? {}).length,
          errorLimit: message?.args?.errorLimit, errorOffset: message?.args?.errorOffset, status: null };
        prototype.__recorded.push(entry);
        const note = (text) => {
          entry.replyLength = typeof text === "string" ? text.length : -1;
          // A run's first "status" key is its own.
          if (typeof text === "string") entry.status = /"status":"([a-z_]+)"/.exec(text.slice(0, 4096))?.[1] ?? null;
        };
        return post.call(this, message).then(
          (reply) => { note(reply); return reply; },
          (failure) => { note(failure?.message); throw failure; });
      };
    }
    prototype.__recorded.length = 0;`);
}

export async function recordedBridge(app) {
  return app.script("return Object.getPrototypeOf(window.__VELLUMRY_BRIDGE__).__recorded.slice()");
}

// Runs `start`, then samples, each frame, what `measure` answers, until it answers `target`;
// resolves to the distinct values seen. Both are statements of script, run in one turn of the
// page so that no frame passes unseen between them.
async function samplesUntil(app, start, measure, target) {
  return app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const measure = () => { ${measure} };
    ${start};
    const samples = [];
    const began = performance.now();
    const frame = () => {
      const value = measure();
      if (samples[samples.length - 1] !== value) samples.push(value);
      if (value === ${JSON.stringify(target)} || performance.now() - began > 50000) return done(samples);
      requestAnimationFrame(frame);
    };
    frame();`);
}

const cardOf = (role) => `[...document.querySelectorAll('.session-viewer .message-card.role-${role}')].pop()`;
const codeText = `return [...${cardOf("user")}.querySelectorAll('.message-code pre')].map((pre) => pre.textContent).join('')`;
const plainLength = `return [...${cardOf("assistant")}.querySelectorAll('.message-plain p')].reduce((sum, p) => sum + p.textContent.length, 0)`;

function assertWellFormedDocx(file) {
  const check = [
    "import sys, zipfile, xml.dom.minidom",
    "z = zipfile.ZipFile(sys.argv[1])",
    "assert z.testzip() is None",
    "document = z.read('word/document.xml')",
    "xml.dom.minidom.parseString(document)",
    "print(len(document))",
  ].join("\n");
  return Number(execFileSync("python3", ["-c", check, file], { encoding: "utf8" }).trim());
}

// The threads of this journey's web process, by name: the one WebKit process whose environment
// holds this journey's home.
function webProcessThreads() {
  for (const pid of fs.readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim() !== "WebKitWebProces") continue;
      const environment = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (!environment.includes(`HOME=${process.env.HOME}`)) continue;
      return fs.readdirSync(`/proc/${pid}/task`).map((task) => fs.readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim());
    } catch {
      // A process that ended while it was read.
    }
  }
  return null;
}

function glIsSoftware() {
  let nodes = [];
  try {
    nodes = fs.readdirSync("/dev/dri");
  } catch {
    // No folder: no GPU either.
  }
  return !nodes.some((name) => name.startsWith("renderD")) ||
    /^(1|true|yes|y)$/i.test(process.env.LIBGL_ALWAYS_SOFTWARE ?? "") ||
    ["llvmpipe", "softpipe", "swr"].includes(process.env.GALLIUM_DRIVER);
}

async function exportTo(app, label, file) {
  await recordBridge(app);
  await app.click(label);
  await answerFileDialog(app, file);
  // An earlier export's button may still read "Exported": this one is done once none is under
  // way and its file is there (the backend writes it whole, then renames it into place).
  await app.waitFor(async () => fs.existsSync(file) && (await app.script(
    "const labels = [...document.querySelectorAll('.viewer-header .export-button')].map((b) => b.textContent);" +
    " return labels.includes('Exported') && !labels.some((text) => text.startsWith('Exporting'))")),
  `${label} to finish`, 180_000);
  const calls = await recordedBridge(app);
  assert.ok(!calls.some((call) => call.command?.startsWith("plugin:fs|")), "the page writes no export itself");
  const largest = Math.max(...calls.map((call) => Math.max(call.replyLength ?? 0, call.argsLength)));
  assert.ok(largest <= EXPORT_REPLY_BOUND, `a bridge message of ${largest} characters during the export`);
  return fs.statSync(file).size;
}

// The stacks the style sheet declares, keyed by custom property.
function declaredFontStacks() {
  const tokens = fs.readFileSync(new URL("../../../web/src/styles/tokens.css", import.meta.url), "utf8");
  return Object.fromEntries(["--font-body", "--font-mono"].map((name) => [name, new RegExp(`${name}:\\s*([^;]*);`).exec(tokens)[1].replace(/\s+/g, " ")]));
}

// The shell gives the page its font stacks without the families this machine lacks (each costs a
// font lookup for every new size and weight laid out); text must set in the same fonts either way.
async function checkFontStacks(app) {
  const declared = declaredFontStacks();
  const report = await app.script(`
    const declared = arguments[0];
    const root = getComputedStyle(document.documentElement);
    const sample = "Hamburgefonstiv 0123 WWWiii ._- 中文检索";
    const width = (family, style) => {
      const span = document.createElement("span");
      span.style.cssText = "position:absolute;visibility:hidden;white-space:pre;" + style + ";font-family:" + family;
      span.textContent = sample;
      document.body.appendChild(span);
      const w = span.getBoundingClientRect().width;
      span.remove();
      return w;
    };
    return Object.entries(declared).map(([name, stack]) => {
      const given = root.getPropertyValue(name).trim();
      const styles = ["font-size:13px", "font-size:17px;font-weight:650", "font-size:12px;font-style:italic"];
      return { name, given, widths: styles.map((style) => [width(stack, style), width(given, style)]) };
    });`, declared);
  for (const { name, given, widths } of report) {
    const kept = given.split(",").map((family) => family.trim());
    const all = declared[name].split(",").map((family) => family.trim());
    assert.ok(kept.every((family) => all.includes(family)), `${name} names only declared families: ${given}`);
    assert.deepEqual(kept, all.filter((family) => kept.includes(family)), `${name} keeps the declared order`);
    for (const [full, trimmed] of widths) assert.equal(trimmed, full, `${name}: the same text sets alike with "${given}"`);
    console.log(`  ${name}: ${given}`);
  }
}

// How many errors the receipt's list holds, as its count says: only the rows near the view are in
// the page, and a row whose page is not yet read waits in its place.
async function listedErrors(app) {
  const text = await app.script("return document.querySelector('.receipt-panel .receipt-error-count')?.textContent ?? ''");
  return Number(/^(\d+) errors?$/.exec(text)?.[1] ?? 0);
}
const lastRowPlace = `return Math.max(0, ...[...document.querySelectorAll('.receipt-panel .receipt-error-row:not(.receipt-error-pending)')]
  .map((row) => Number(row.getAttribute('aria-posinset'))))`;

export async function run(app) {
  const { known } = app.fixture;
  // The run of the scan with the unreadable files, read whole by the reload's case.
  let whole = null;
  await checkFontStacks(app);
  const out = path.join(app.workDir, "exports");
  fs.mkdirSync(out);
  await app.scanAll();
  await app.navigate("Conversations");

  const cases = [
    {
      name: "open a session whose message holds a 1.5 MB log",
      async run() {
        await app.chooseOptions("Filter by directory", ["/home/dev/projects/pasted"]);
        await app.openSession(known.long_message_title);
        // The messages are drawn in turns after the header.
        const shown = await app.eventually(() => app.script(`if (!${cardOf("user")}) return ""; ${codeText}`),
          (text) => assert.ok(text.length > 0, "the log shows"), "the pasted log to show");
        assert.ok(shown.length <= FIRST_PART_ROOM, `the log shows ${shown.length} characters at first`);
        assert.ok(known.long_log.startsWith(shown), "the first part is the log's beginning");
        const plain = await app.eventually(() => app.script(`if (!${cardOf("assistant")}) return 0; ${plainLength}`),
          (length) => assert.ok(length > 0, "the answer shows"), "the long answer to show");
        assert.ok(plain <= FIRST_PART_ROOM, `the answer shows ${plain} characters at first`);
      },
    },
    {
      name: "show the whole pasted log",
      async run() {
        const samples = await samplesUntil(app, `${cardOf("user")}.querySelector('.expand-button').click()`,
          `${codeText}.length`, known.long_log.length + 1);
        assert.equal(await app.script(codeText), `${known.long_log}\n`, "the whole log, in order");
        assert.ok(samples.length > 3, `the log arrived in ${samples.length} steps, not at once`);
      },
    },
    {
      name: "show the whole answer without line breaks",
      async run() {
        const samples = await samplesUntil(app, `${cardOf("assistant")}.querySelector('.expand-button').click()`,
          plainLength, known.long_words_length);
        assert.equal(samples[samples.length - 1], known.long_words_length);
        assert.ok(samples.length > 2, `the answer arrived in ${samples.length} steps`);
      },
    },
    {
      name: "Word export of a session with 10 MB of tool output",
      async run() {
        await app.chooseOptions("Filter by directory", ["/home/dev/projects/dumps"]);
        await app.openSession(known.large_title);
        await app.chooseOptions("Display fields", ["User messages", "AI replies", "Work process", "Tool results"]);
        const file = path.join(out, "dump.docx");
        await exportTo(app, "Conversation Word", file);
        const documentXml = assertWellFormedDocx(file);
        assert.ok(documentXml > known.large_results * known.large_result_bytes, `word/document.xml holds ${documentXml} bytes`);
      },
    },
    {
      name: "Markdown export of the same session",
      async run() {
        const file = path.join(out, "dump.md");
        const size = await exportTo(app, "Export conversation", file);
        assert.ok(size > known.large_results * known.large_result_bytes, `the Markdown file holds ${size} bytes`);
        const head = fs.readFileSync(file, "utf8").slice(0, 1 << 20);
        assert.match(head, /Tool result\n~~~+json\n"0000000 /);
      },
    },
    {
      name: `library reload after a scan with ${known.failing_files} unreadable files`,
      async run() {
        await recordBridge(app);
        await app.chooseOptions("Filter by directory", []);
        // The reload follows the filter's change; its answer is what is measured.
        const reload = (await app.eventually(() => recordedBridge(app), (calls) => assert.ok(
          calls.some((call) => call.command === "list_recent_runs" && call.replyLength !== null),
          `the reload asked for the recent runs: ${calls.map((call) => call.command).join(", ")}`),
        "the reload's recent runs")).find((call) => call.command === "list_recent_runs" && call.replyLength !== null);
        const runs = (await app.call("list_recent_runs")).ok;
        const failing = runs.find((run) => run.errors.length > 0);
        assert.ok(failing, "a run with errors is listed");
        assert.ok(runs.every((run) => run.errors.length <= LISTED_RUN_ERRORS), "each listed run carries its first errors only");
        whole = (await app.call("get_core_task", { processingRunId: failing.processing_run_id })).ok;
        assert.ok(whole.errors.length >= known.failing_files, `the run holds ${whole.errors.length} errors`);
        assert.deepEqual(failing.errors, whole.errors.slice(0, failing.errors.length));
        console.log(`  the reload's recent runs: ${reload.replyLength} characters; the run itself: ${JSON.stringify(whole).length}`);
      },
    },
    {
      name: `open the receipt of that scan: its first page of errors`,
      async run() {
        // The receipt shows its first page at once and the rest a page at a time as the list is
        // scrolled, each page a read of its own; it never reads the run whole.
        await recordBridge(app);
        const opened = Date.now();
        await app.click("Processing receipt");
        await app.waitFor(async () => (await listedErrors(app)) === whole.errors.length && (await app.script(lastRowPlace)) > 0,
          "the receipt's first page");
        const firstPageMs = Date.now() - opened;
        console.log(`  the receipt's first page after ${firstPageMs} ms`);
      },
    },
    {
      name: `scroll the receipt to the last of its errors`,
      async run() {
        // Dragged to the end at once, as a scroll bar is: the last page is read, and none between.
        const toEnd = "const panel = document.querySelector('.receipt-panel'); panel.scrollTop = panel.scrollHeight;";
        const dragged = Date.now();
        await app.script(toEnd);
        await app.waitFor(async () => {
          await app.script(toEnd);
          return (await app.script(lastRowPlace)) === whole.errors.length;
        }, "the last error's row at the end of the list");
        console.log(`  the last error shown ${Date.now() - dragged} ms after the drag to the end`);
        assert.equal(await listedErrors(app), whole.errors.length);
        const pages = (await recordedBridge(app)).filter((call) => call.command === "get_core_task");
        assert.ok(pages.every((call) => call.errorLimit === RECEIPT_PAGE_ERRORS), "the receipt reads pages only");
        const pagesAtEnd = Math.min(2, Math.ceil(whole.errors.length / RECEIPT_PAGE_ERRORS) - 1);
        assert.ok(pages.length <= 1 + pagesAtEnd, `${pages.length} pages read`);
        assert.ok(pages.slice(1).every((call) => call.errorOffset + RECEIPT_PAGE_ERRORS >= whole.errors.length - 2 * RECEIPT_PAGE_ERRORS),
          "only the pages at the end were read");
        console.log(`  ${pages.length} pages of at most ${Math.max(...pages.map((call) => call.replyLength))} characters`);
        // The unreadable files are counted as damaged, never as added conversations too.
        await app.eventually(() => app.script(`return [...document.querySelectorAll('.receipt-panel dl > div')]
          .find((row) => row.querySelector('dt').textContent === 'Conversations added')?.querySelector('dd').textContent ?? null`),
        (added) => {
          assert.notEqual(added, null, "the receipt counts the added conversations");
          assert.equal(Number(added), whole.counts.succeeded);
        }, "the receipt's count of added conversations");
        assert.ok(whole.counts.failed >= known.failing_files && whole.counts.succeeded <= app.fixture.total - known.failing_files,
          `${whole.counts.succeeded} added and ${whole.counts.failed} damaged of ${app.fixture.total}`);
        await app.click("×");
      },
    },
    {
      name: `scan again over the ${known.failing_files} unreadable files, polled with its first errors`,
      async run() {
        await app.navigate("Sources");
        await recordBridge(app);
        await app.click("Scan again");
        // The receipt stays open while the scan runs: it follows the polls without reading pages.
        await app.click("Processing receipt");
        const ended = (calls) => calls.some((call) => call.command === "get_core_task" && call.replyLength !== null &&
          ["succeeded", "partially_succeeded", "failed", "cancelled"].includes(call.status));
        await app.waitFor(async () => ended(await recordedBridge(app)), "the scan to end", 180_000);
        const reads = (await recordedBridge(app)).filter((call) => call.command === "get_core_task");
        const polls = reads.filter((call) => call.errorLimit === LISTED_RUN_ERRORS);
        const receiptPages = reads.filter((call) => call.errorLimit === RECEIPT_PAGE_ERRORS);
        assert.ok(polls.length > 0, "the scan was polled");
        const largest = Math.max(...polls.map((call) => call.replyLength));
        assert.ok(largest <= POLL_REPLY_BOUND, `a poll of ${largest} characters`);
        // No read of the whole run; the end of a run with more errors than a poll carries is read
        // once more, for its last errors, and the open receipt read its first page once.
        assert.ok(reads.every((call) => call.errorLimit != null), "the run was read whole");
        assert.equal(polls.filter((call) => call.errorOffset > 0).length, 1, "the last errors were read once");
        assert.ok(receiptPages.length <= 1, `the open receipt read ${receiptPages.length} pages while the scan ran`);
        console.log(`  ${polls.length} polls of at most ${largest} characters; the open receipt read ${receiptPages.length} page`);
        await app.click("×");
        await app.waitForText("Local index ready", "the card to show the index ready");
      },
    },
  ];

  const report = [];
  for (const step of cases) {
    await startHeartbeat(app);
    const began = Date.now();
    await step.run();
    const longestStallMs = await stopHeartbeat(app);
    report.push({ case: step.name, ms: Date.now() - began, longestStallMs });
  }
  // For the record: on an idle machine each longest stall should stay near 100 ms.
  for (const line of report) console.log(`  ${line.case}: ${line.ms} ms, the page stalled at most ${line.longestStallMs} ms`);
  if (glIsSoftware() && process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING === undefined) {
    const threads = webProcessThreads();
    assert.ok(threads, "the journey's web process is found");
    assert.ok(threads.includes("SkiaCPUWorker") && !threads.includes("SkiaGPUWorker"),
      `the page's layers are painted on the CPU: ${[...new Set(threads)].filter((name) => name.startsWith("Skia")).join(", ")}`);
  }
}
