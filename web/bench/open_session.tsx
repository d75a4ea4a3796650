// The reading pane of a session of many short messages (50,000 by default), opened as the library
// opens one: the opening through the page's bridge (its answer parsed as the shell parses it), its
// placeholders, the windows its cards ask for. The driver (open_session_bench.mjs) times the open,
// the way down to the last message and the jump to a hit far down.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { SessionViewer } from "../src/viewer/SessionViewer";
import { openSessionView } from "../src/viewer/sessionMessages";
import { LanguageService } from "../src/shared/language";
import { installShell } from "../src/shared/shell";
import { defaultDisplayFields } from "../src/shared/preferences";
import { prepareDateFormatsWhenIdle } from "../src/shared/format";
import type { Message, SessionView } from "../src/shared/types";
import { FakeShell, openingOf, windowOf } from "../src/test/fakeShell";
import "../src/styles/index.css";

const params = new URLSearchParams(location.search);
const count = Number(params.get("messages") ?? 50_000);
const deep = Math.floor(count * 0.85);
const SESSION = "session:bench";
const SHORT_SESSION = "session:short";

const messages: Message[] = Array.from({ length: count }, (_, n) => ({
  message_id: `m${n}`,
  role: n % 2 ? "assistant" : "user",
  created_at: 1_700_000_000_000 + n * 1000,
  content: [{ type: "text", text: n === deep ? "The marigoldvault entry has a source[^1].\n\n[^1]: The deep footnote." : `Short message ${n} about the tide table.` }],
  evidence: [],
}));
const sessionOf = (id: string, title: string, shown: Message[]): SessionView => ({
  session: {
    session_id: id,
    source_product: { product_id: "claude_code", display_name: "Claude Code" },
    title,
    working_directory: "/home/dev/projects/many",
    created_at: 1,
    updated_at: 1,
  },
  observation: {
    session_observation_id: `observation:${id}`,
    parse_status: "complete",
    messages: shown,
    adapter_id: "claude_code",
    adapter_version: "1",
    rule_version: "1",
  },
});
const whole = sessionOf(SESSION, "Many short messages", messages);
// The session opened first, as a user opens a few before the long one: the page has laid out
// cards and formatted dates before.
const short = sessionOf(SHORT_SESSION, "A short neighbour session", messages.slice(0, 2));

// The backend's answers as the text the bridge carries, made before anything is timed; each call
// parses its own, a moment later, as a reply from the shell would come.
const replies = new Map<string, string>();
const reply = (text: string) => new Promise((resolve) => setTimeout(() => resolve(JSON.parse(text)), 5));
const shell = new FakeShell({
  open_session_view: (args) => {
    if (args.sessionId === SHORT_SESSION) return reply(JSON.stringify(openingOf(short, Number(args.count))));
    const key = String(args.messageId ?? "");
    if (!replies.has(key)) replies.set(key, JSON.stringify(openingOf(whole, Number(args.count), args.messageId as string | null)));
    return reply(replies.get(key)!);
  },
  get_session_messages: (args) => reply(JSON.stringify(windowOf(whole, Number(args.start), Number(args.count)))),
  is_session_favorite: () => false,
});
installShell(shell);
// The openings' texts, ready before the first is timed.
for (const messageId of [null, `m${deep}`]) replies.set(messageId ?? "", JSON.stringify(openingOf(whole, 60, messageId)));

const bench = globalThis as unknown as {
  __benchOpen: (messageId: string | null, sessionId?: string) => Promise<void>;
  __benchShort: string;
  __benchDeep: string;
  __benchLast: string;
  __benchReady: boolean;
  __benchOpeningChars: number;
};
bench.__benchDeep = `m${deep}`;
bench.__benchShort = SHORT_SESSION;
bench.__benchLast = `Short message ${count - 1} about the tide table.`;
bench.__benchOpeningChars = replies.get("")!.length;

function Pane() {
  const [open, setOpen] = useState<{ view: SessionView; highlighted: string | null } | null>(null);
  const [fields, setFields] = useState<string[]>([...defaultDisplayFields]);
  bench.__benchOpen = async (messageId, sessionId = SESSION) => {
    const view = await openSessionView(sessionId, messageId);
    if (view) setOpen({ view, highlighted: messageId });
  };
  return (
    <section className="viewer-column" aria-label="Conversation viewer" style={{ height: "100vh", overflowY: "auto" }}>
      {open && (
        <SessionViewer
          key={`${open.view.observation.session_observation_id}:${open.highlighted}`}
          view={open.view}
          highlightedMessageId={open.highlighted}
          desktop
          isFavorite={false}
          favoriteUpdating={false}
          onToggleFavorite={() => {}}
          displayFields={fields}
          onDisplayFieldsChange={setFields}
        />
      )}
    </section>
  );
}

void LanguageService.init().then(async () => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <Pane />
    </StrictMode>,
  );
  // As the app does once it has started: the steps begin on a page that has been idle a moment.
  await prepareDateFormatsWhenIdle();
  bench.__benchReady = true;
});
