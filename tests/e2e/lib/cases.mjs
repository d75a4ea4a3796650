// What the journeys that time the page share: typing a search, whether an element is in sight,
// and running cases with a heartbeat, each case's longest gap printed as soon as it ends. On a
// loaded machine a gap says little, so the figures are printed, not asserted; a case notes what
// it found wrong and the journey fails at its end, after every figure.
import assert from "node:assert/strict";
import { Key } from "selenium-webdriver";
import { startHeartbeat, stopHeartbeat } from "../journeys/freeze.mjs";

export async function search(app, text) {
  const input = await app.css('input[aria-label="Search conversation history"]');
  await input.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  await input.sendKeys(text);
  await app.waitFor(async () => (await input.getAttribute("value")) === text, `the query "${text}"`);
}

export const hitCount = "return document.querySelectorAll('.session-list .search-hit-preview').length";

// Script answering whether the element `element` (an expression) lies in the visible part of the
// element matching `column`.
export const inView = (column, element) => `
  const element = ${element};
  if (!element) return false;
  const e = element.getBoundingClientRect(), c = document.querySelector('${column}').getBoundingClientRect();
  return e.height > 0 && e.top >= c.top - 1 && e.top <= c.bottom;`;

// Runs the cases in order, each `run(check)` with a heartbeat; `check(condition, message)` notes
// a fault without ending the case.
export async function runTimedCases(app, cases) {
  const failures = [];
  const check = (condition, message) => {
    if (!condition) failures.push(message);
  };
  for (const step of cases) {
    await startHeartbeat(app);
    const began = Date.now();
    await step.run(check);
    const longestStallMs = await stopHeartbeat(app);
    console.log(`  ${step.name}: ${Date.now() - began} ms, the page stalled at most ${longestStallMs} ms`);
  }
  assert.deepEqual(failures, []);
}
