// home: long-answer
// A 3 MB Markdown answer shown in full keeps the window answering: only the parts near the
// visible area are in the page, each rendered once the view reaches it, so the answer's top shows
// at once, its end as soon as the scroll bar is dragged there, and what the user reads holds still
// while the parts above it render.
import assert from "node:assert/strict";
import { runTimedCases } from "../lib/cases.mjs";

const VIEWER = '.viewer-column[aria-label="Conversation viewer"]';
/** Pixels of each step back up the answer's end. */
const STEP_UP_PX = 200;
const STEPS_UP = 30;

export async function run(app) {
  const { known } = app.fixture;
  await app.scanAll();
  await app.navigate("Conversations");
  await app.chooseOptions("Filter by directory", ["/home/dev/projects/long-answer"]);
  const card = `[...document.querySelectorAll('${VIEWER} .message-card.role-assistant')].pop()`;
  // What the view shows of the answer: the parts that meet it but still wait (an empty block, or
  // Markdown waiting for its turn), how many parts are in the page, whether the last step is.
  const viewState = `const card = ${card};
    const column = document.querySelector('${VIEWER}');
    const view = column.getBoundingClientRect();
    const seen = (element) => { const box = element.getBoundingClientRect(); return box.bottom > view.top && box.top < view.bottom; };
    const slots = [...card.querySelectorAll('.message-unit-slot')];
    const spaces = [...card.querySelectorAll('.message-unit-space')].filter((space) => space.offsetHeight > 0);
    const content = card.querySelector('.message-content').textContent;
    return { button: card.querySelector('.expand-button')?.textContent ?? null,
      waitingInView: [...card.querySelectorAll('.markdown-pending'), ...spaces].filter(seen).map((block) => block.className),
      parts: Number(card.querySelector('.message-units')?.dataset.units ?? 0), rendered: slots.length,
      shown: content.length, lastStep: content.includes('Step ${known.long_answer_steps - 1}'),
      inPage: slots.map((slot) => slot.dataset.unit).join(' '),
      scroll: [column.scrollTop, column.scrollHeight, column.clientHeight].map(Math.round).join(' ') };`;
  await runTimedCases(app, [
    {
      name: "open the session of a 3 MB Markdown answer",
      async run() {
        await app.openSession(known.long_answer_title);
      },
    },
    {
      name: "show the whole answer",
      async run(check) {
        await app.script(`${card}.querySelector('.expand-button').click()`);
        const waitingText = await app.script(
          `return [...${card}.querySelectorAll('.markdown-pending')].reduce((sum, block) => sum + block.textContent.length, 0)`);
        check(waitingText === 0, `the parts still waiting hold ${waitingText} characters of text`);
        await app.eventually(() => app.script(viewState), (state) => {
          assert.equal(state.button, "Collapse long message", "the message is expanded");
          assert.deepEqual(state.waitingInView, [], "no part in view waits");
          assert.ok(state.shown > 0, "the answer shows");
        }, "the answer's top to render", 150_000).catch((error) => check(false, error.message));
        const state = await app.script(viewState);
        check(state.rendered < state.parts, `${state.rendered} of ${state.parts} parts are in the page at once`);
      },
    },
    {
      name: "drag the scroll bar to the answer's end",
      async run(check) {
        // As a drag does it: at once, where the column's own scrolling is smooth.
        await app.script(`const column = document.querySelector('${VIEWER}');
          column.scrollTo({ top: column.scrollHeight, behavior: 'instant' });`);
        await app.eventually(() => app.script(viewState), (state) => {
          assert.deepEqual(state.waitingInView, [], "no part in view waits");
          assert.ok(state.lastStep, `the answer's last step is shown (${JSON.stringify(state)})`);
        }, "the answer's end to render", 150_000).catch((error) => check(false, error.message));
      },
    },
    {
      name: `scroll back up the answer ${STEPS_UP} times by ${STEP_UP_PX} px`,
      async run(check) {
        // What the view shows moves by the scroll alone, while the parts above it render.
        const moved = await app.driver.executeAsyncScript(`
          const done = arguments[arguments.length - 1];
          const frames = (n) => new Promise((resolve) => {
            const next = () => (--n <= 0 ? resolve() : requestAnimationFrame(next));
            requestAnimationFrame(next);
          });
          (async () => {
            const column = document.querySelector('${VIEWER}');
            const off = [];
            for (let step = 0; step < ${STEPS_UP}; step += 1) {
              const view = column.getBoundingClientRect();
              // The middle of the column: its top holds the session's header, which stays put.
              const element = document.elementFromPoint(view.left + view.width / 2, view.top + view.height / 2);
              const before = element.getBoundingClientRect().top;
              column.scrollTo({ top: column.scrollTop - ${STEP_UP_PX}, behavior: 'instant' });
              await frames(4);
              off.push(element.isConnected ? Math.round(element.getBoundingClientRect().top - before - ${STEP_UP_PX}) : null);
            }
            done(off);
          })();`);
        check(moved.every((off) => off === 0), `the text in view moved by other than the scroll: ${moved.join(" ")}`);
      },
    },
  ]);
}
