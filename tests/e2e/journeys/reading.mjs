// home: reading
// Reading a long message: a search hit whose term lies far down shows that part of the message
// with the term marked, an empty result gives no advice to narrow it, and a footnote link in the
// library's viewer scrolls to its note while the same session is also open, hidden, in Search; a
// link whose fragment does not decode does nothing.
import assert from "node:assert/strict";
import { Key } from "selenium-webdriver";

async function search(app, text) {
  const input = await app.css('input[aria-label="Search conversation history"]');
  await input.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  await input.sendKeys(text);
  await app.waitFor(async () => (await input.getAttribute("value")) === text, `the query "${text}"`);
}

// The library's viewer column (the search view keeps its own, hidden, before it).
const VIEWER = '.viewer-column[aria-label="Conversation viewer"]';

// Waits until two readings of the column's scroll position in a row agree.
async function columnSettled(app, column) {
  let before = -1;
  await app.waitFor(async () => {
    const now = await app.script(`return ${column}.scrollTop`);
    const settled = now === before;
    before = now;
    return settled;
  }, "the column to stop scrolling");
}

export async function run(app) {
  const { known } = app.fixture;
  await app.scanAll();
  await app.navigate("Search");

  // The first hit for the far term: its card shows the term, marked, inside the lines it has room for.
  await search(app, known.far_term);
  await app.waitFor(async () => (await app.script("return document.querySelectorAll('.session-list .search-hit-preview').length")) === 1,
    `the hit for ${known.far_term}`);
  await app.eventually(() => app.script(`
    const mark = document.querySelector('.session-list .search-answer mark');
    if (!mark) return null;
    const paragraph = mark.closest('p');
    const m = mark.getBoundingClientRect(), p = paragraph.getBoundingClientRect();
    return {text: mark.textContent, visible: m.height > 0 && m.top >= p.top - 0.5 && m.bottom <= p.bottom + 0.5,
            excerpt: paragraph.textContent.slice(0, 1)};`), (mark) => {
    assert.ok(mark, "the term is marked on the card");
    assert.equal(mark.text, known.far_term);
    assert.ok(mark.visible, "the marked term lies inside the card's visible lines");
    assert.equal(mark.excerpt, "…", "the card shows the part of the message around the term");
  }, "the far term marked on its card");

  // No hit at all: the list says so and gives no advice to add words.
  await search(app, "qqzzxxnothing");
  await app.waitForText("No relevant results");
  assert.equal(await app.textOf(".session-list .filtered-empty"), "No relevant results");

  // The same session open in Search (then hidden) and in the library.
  await search(app, known.far_term);
  const hit = await app.css(".session-list .session-row-main");
  await hit.click();
  await app.waitFor(async () => (await app.script(
    "return document.querySelector('.search-split-view .viewer-header h2')?.textContent.trim() ?? ''")) === known.footnote_title,
  "the session in the search view");
  await app.navigate("Conversations");
  await app.chooseOptions("Filter by directory", ["/home/dev/projects/reading"]);
  await app.openSession(known.footnote_title);
  await app.click("Show full message");
  await app.script("window.__pageErrors = []; window.addEventListener('error', (event) => window.__pageErrors.push(String(event.message)));");

  // The footnote reference scrolls the library's viewer to its note.
  const column = `document.querySelector(${JSON.stringify(VIEWER)})`;
  await app.script(`${column}.scrollTop = 0`);
  const reference = await app.waitFor(async () => app.script(
    `return ${column}.querySelector('a[data-footnote-ref]') ?? false`), "the footnote reference");
  // Bring the reference to the foot of the view, its note below it out of sight (the column
  // scrolls smoothly), then note where the column is.
  await app.script("arguments[0].scrollIntoView({block: 'end'})", reference);
  const inView = `const r = arguments[0].getBoundingClientRect(), c = ${column}.getBoundingClientRect();
    return r.height > 0 && r.top >= c.top && r.bottom <= c.bottom;`;
  await app.waitFor(async () => app.script(inView, reference), "the footnote reference to be in view");
  await columnSettled(app, column);
  const noteInView = `const column = ${column};
    const n = column.querySelector('section[data-footnotes] li').getBoundingClientRect(), c = column.getBoundingClientRect();
    return n.top >= c.top && n.bottom <= c.bottom;`;
  assert.equal(await app.script(noteInView), false, "the note starts out of sight");
  await app.clickSettled(reference, "the footnote reference");
  await app.waitFor(async () => app.script(noteInView), "the footnote to scroll into view in the library's viewer");
  // The column scrolls smoothly: the note is in view before the scroll ends.
  await columnSettled(app, column);

  // A link whose fragment does not decode does nothing and raises nothing.
  const where = await app.script(`return [${column}.scrollTop, location.href]`);
  await app.clickSettled(await app.elementWithText("broken jump", "a"), "the broken jump");
  assert.deepEqual(await app.script(`return [${column}.scrollTop, location.href]`), where);
  assert.deepEqual(await app.script("return window.__pageErrors"), []);
}
