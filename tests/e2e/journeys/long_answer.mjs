// home: long-answer
// A 3 MB Markdown answer shown in full keeps the window answering: the parts still waiting for
// their turn hold none of their text, so the page lays out only what has rendered.
import assert from "node:assert/strict";
import { runTimedCases } from "../lib/cases.mjs";

const VIEWER = '.viewer-column[aria-label="Conversation viewer"]';

export async function run(app) {
  const { known } = app.fixture;
  await app.scanAll();
  await app.navigate("Conversations");
  await app.chooseOptions("Filter by directory", ["/home/dev/projects/long-answer"]);
  const card = `[...document.querySelectorAll('${VIEWER} .message-card.role-assistant')].pop()`;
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
        // Where the rendering stands: a wait that runs out says how far the answer had come.
        const progress = `const card = ${card};
          return { button: card.querySelector('.expand-button')?.textContent ?? null,
            waiting: card.querySelectorAll('.markdown-pending').length,
            shown: card.querySelector('.message-content').textContent.length };`;
        await app.eventually(() => app.script(progress), (state) => {
          assert.equal(state.button, "Collapse long message", "the message is expanded");
          assert.equal(state.waiting, 0, `parts still wait for their turn with ${state.shown} characters shown`);
        }, "the whole answer to render", 150_000).catch((error) => check(false, error.message));
        const text = await app.script(`return ${card}.querySelector('.message-content').textContent`);
        check(text.includes(`Step ${known.long_answer_steps - 1}`), "the answer's last step is shown");
      },
    },
  ]);
}
