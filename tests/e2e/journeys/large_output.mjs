// home: large-output
// A session with 10 MB of shell output in four tool results: it opens, a result reads as the log it
// is (its own line breaks, not one JSON-escaped string), a long one shows its first part with a
// control that shows the rest, and the Markdown export keeps the result as JSON. The open and
// reveal times are printed for the record; timing is for the benchmarks, not asserted here.
import assert from "node:assert/strict";

// Times, in the page, from running `start` to the frame after `ready` holds, and the longest the
// page's own timers were kept waiting meanwhile (how long the window could not answer). Both are
// statements of script, placed into the measuring script as it is sent.
async function measure(app, start, ready) {
  return app.driver.executeAsyncScript(`
    const done = arguments[0];
    let last = performance.now(), longest = 0, on = true;
    const beat = () => { const now = performance.now(); longest = Math.max(longest, now - last); last = now; if (on) setTimeout(beat, 4); };
    setTimeout(beat, 4);
    const ready = () => { ${ready} };
    const began = performance.now();
    ${start};
    const poll = () => {
      if (!ready()) return setTimeout(poll, 2);
      requestAnimationFrame(() => {
        const ms = performance.now() - began;
        setTimeout(() => { on = false; done({ms: Math.round(ms), longestStallMs: Math.round(longest)}); }, 100);
      });
    };
    poll();`);
}

export async function run(app) {
  const { known } = app.fixture;
  await app.scanAll();
  await app.navigate("Conversations");
  await app.chooseOptions("Filter by directory", ["/home/dev/projects/dumps", known.cwd]);
  await app.openSession(known.title);
  await app.chooseOptions("Display fields", ["User messages", "AI replies", "Work process", "Tool results"]);

  const opened = await measure(app,
    `[...document.querySelectorAll('.session-row-main')].find((row) => row.querySelector('.session-title')?.textContent.trim() === ${JSON.stringify(known.large_title)}).click()`,
    `return document.querySelector('.viewer-header h2')?.textContent.trim() === ${JSON.stringify(known.large_title)} && document.querySelectorAll('.session-viewer .tool-block').length > 0`);
  console.log(`opened the 10 MB session in ${opened.ms} ms; the page stalled at most ${opened.longestStallMs} ms`);
  await app.eventually(() => app.script(
    "return [...document.querySelectorAll('.session-viewer .tool-block > summary')].filter((s) => s.textContent === 'Tool result').length"),
  (results) => assert.equal(results, known.large_results), "every tool result");

  // The first result, opened: the log's own lines, cut after its first part.
  const expanded = await measure(app,
    "[...document.querySelectorAll('.session-viewer .tool-block')].find((b) => b.querySelector('summary').textContent === 'Tool result').querySelector('summary').click()",
    "return !!document.querySelector('.session-viewer .tool-block[open] .long-text pre')");
  console.log(`opened a 2.5 MB result in ${expanded.ms} ms; the page stalled at most ${expanded.longestStallMs} ms`);
  const block = "[...document.querySelectorAll('.session-viewer .tool-block[open]')].find((b) => b.querySelector('summary').textContent === 'Tool result')";
  const shown = await app.eventually(() => app.script(`const block = ${block};
    return {text: [...block.querySelectorAll('.long-text pre')].map((pre) => pre.textContent).join(''),
            note: block.querySelector('.long-text-more span')?.textContent ?? null};`),
  (first) => assert.notEqual(first.note, null, "the first part says how much there is"), "the result's first part");
  assert.match(shown.text, /^0000000 [0-9a-f]{4} /, "the output starts as the log does, not as a quoted string");
  assert.match(shown.text.split("\n")[1], /^0000020 /, "the log keeps its line breaks");
  assert.ok(!shown.text.includes("\\n"), "no escaped line breaks");
  assert.ok(shown.text.length <= 64 * 1024, `the first part holds ${shown.text.length} characters`);
  const [, first, total] = shown.note.match(/^Showing the first ([\d,]+) of ([\d,]+) characters\.$/) ?? [];
  assert.equal(Number(first.replace(/,/g, "")), shown.text.length, shown.note);
  const length = Number(total.replace(/,/g, ""));
  assert.ok(length >= known.large_result_bytes, shown.note);

  // Show all: the whole log, a few pieces at a time.
  const revealed = await measure(app,
    `${block}.querySelector('.long-text-more button').click()`,
    `return !${block}.querySelector('.long-text-more')`);
  console.log(`showed all of it in ${revealed.ms} ms; the page stalled at most ${revealed.longestStallMs} ms`);
  const whole = await app.script(`return [...${block}.querySelectorAll('.long-text pre')].map((pre) => pre.textContent).join('')`);
  assert.equal(whole.length, length);
  assert.ok(whole.startsWith(shown.text));
  assert.match(whole.slice(-60), /\n[0-7]{7} [0-9a-f ]+$/, "the last line of the log is there");

  const sessionId = (await app.call("list_sessions", {
    query: { offset: 0, limit: 5, working_directories: ["/home/dev/projects/dumps"] },
  })).ok.items[0].session_id;
  const reply = await app.driver.executeAsyncScript(`
    const [sessionId, done] = arguments;
    const began = performance.now();
    const measured = (text) => done({ms: Math.round(performance.now() - began), bytes: text.length});
    window.__VELLUMRY_BRIDGE__.postMessage({command: "get_session_view", args: {sessionId}})
      .then(measured, (failure) => measured(failure.message));`, sessionId);
  console.log(`get_session_view answered ${reply.bytes} bytes of JSON in ${reply.ms} ms`);

  // The Markdown export keeps the result as indented JSON: one quoted, escaped string.
  const exported = await app.call("export_session", {
    query: { session_id: sessionId, scope: "full_conversation", message_id: null,
             display_fields: ["user", "assistant", "tool_call", "tool_result"] },
  });
  assert.match(exported.ok.markdown, /Tool result\n~~~+json\n"0000000 [0-9a-f ]+\\n0000020 /);
}
