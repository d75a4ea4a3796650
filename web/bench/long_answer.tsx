// The reading pane's card of one 3 MB Markdown answer, the same text the long-answer journey
// makes, mounted with the interface's own styles. The driver (long_answer_bench.mjs) clicks
// "Show full message" and watches the page's heartbeat until every part has rendered.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { MessageCard } from "../src/viewer/MessageCard";
import { WindowedMessages } from "../src/viewer/WindowedMessages";
import { LanguageService } from "../src/shared/language";
import type { Message } from "../src/shared/types";
import "../src/styles/index.css";

function longAnswer(bytes: number): { text: string; steps: number } {
  const sections: string[] = [];
  let size = 0;
  let n = 0;
  while (size < bytes) {
    const section =
      `## Step ${n}\n\nThe **release** of \`module-${n}\` needs a *careful* look at ` +
      `[the notes](https://vellumry.example/notes/${n}) before it ships.\n\n` +
      `- check the ledger of build ${n}\n- sign the tag\n- tell the harbour crew\n\n`;
    sections.push(section);
    size += section.length;
    n += 1;
  }
  return { text: sections.join(""), steps: n };
}

const bytes = Number(new URLSearchParams(location.search).get("bytes") ?? 3_000_000);
const { text, steps } = longAnswer(bytes);
(globalThis as unknown as { __benchSteps: number }).__benchSteps = steps;
const messages: Message[] = [
  { message_id: "question", role: "user", created_at: 1_700_000_000_000, content: [{ type: "text", text: "Walk me through the whole release" }] },
  { message_id: "long-answer", role: "assistant", created_at: 1_700_000_001_000, content: [{ type: "text", text }] },
];

/** The session's messages in the viewer's windowed list, as the reading pane shows them. */
function Session() {
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  return (
    <WindowedMessages
      messages={messages}
      renderCard={(message) => (
        <MessageCard
          message={message}
          highlighted={false}
          expanded={expanded.has(message.message_id)}
          onToggle={() =>
            setExpanded((shown) => {
              const next = new Set(shown);
              if (!next.delete(message.message_id)) next.add(message.message_id);
              return next;
            })
          }
          exporting={null}
          exported={null}
          desktop={false}
          onExport={() => {}}
        />
      )}
    />
  );
}

void LanguageService.init().then(() => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <Session />
    </StrictMode>,
  );
});
