// The page's one door to the desktop shell. Every call into the shell (commands, plug-ins, events)
// goes through the `Shell` interface below, so the real WebKit bridge and the test double answer
// the same small set of operations and nothing else in the interface touches shell globals.
//
// Contract with the shell (src/shell/; web/SHELL_BRIDGE.md says the same for the native side):
//
//   Marker    globalThis.__VELLUMRY_SHELL__ === true, set by a user script injected at document
//             start, before the page's own script runs. Outside the shell it is absent.
//
//   Bridge    globalThis.__VELLUMRY_BRIDGE__.postMessage({ command, args }), defined at document
//             start in the top frame alone (no frame of the page can call the shell)
//               command  the command name: a program command ("list_sessions") or a plug-in
//                        command ("plugin:dialog|save"), byte for byte
//               args     a JSON object, {} for a command without arguments
//             The promise resolves with a JSON *string* (parsed here) holding exactly one of:
//               {"ok": <result>}       the command's JSON result (null for "nothing")
//               {"error": <failure>}   a StructuredError object, or a plain string for failures the
//                                      shell reports itself (unknown command, bad arguments,
//                                      unregistered service, "Command X not allowed by ACL")
//             The shell sends that same text as the reply's error message, so the promise
//             rejects with an Error whose message is the envelope (it keeps JavaScript values out
//             of the native side); a rejection whose message is no envelope is a shell string
//             failure with that text.
//
//   Events    The page subscribes with the command "plugin:event|listen" {event, handler}; the
//             answer is a number, the event id. The shell delivers each event by calling
//               globalThis.__VELLUMRY_EVENT__(delivery)
//             where delivery is {event, id, payload} (an object, or that object as a JSON string).
//             "plugin:event|unlisten" {event, eventId} ends a subscription.
//
//   Plug-ins  "plugin:os|locale" {} -> a language tag or null
//             "plugin:dialog|open" {directory: true, multiple: false, recursive: false} -> path or null
//             "plugin:dialog|save" {defaultPath, filters: [{name, extensions}]} -> path or null
//             "plugin:fs|write_text_file" {path, contents: string} -> null (UTF-8)
//             "plugin:fs|write_file" {path, contents: number[]} -> null (bytes 0..255)

export const SHELL_MARKER = "__VELLUMRY_SHELL__";
export const SHELL_BRIDGE = "__VELLUMRY_BRIDGE__";
export const SHELL_EVENT_SINK = "__VELLUMRY_EVENT__";

export interface SaveFilter {
  name: string;
  extensions: string[];
}

export type Unlisten = () => Promise<void>;

export interface Shell {
  /** Whether the page runs inside the desktop shell; read afresh on every call. */
  isDesktop(): boolean;
  /** One command through the bridge; rejects with the failure value (object or string). */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Listens to an application event from any source; resolves to the unsubscribe operation. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  systemLocale(): Promise<string | null>;
  chooseFolder(): Promise<string | null>;
  chooseSaveFile(defaultPath: string, filter: SaveFilter): Promise<string | null>;
  writeTextFile(path: string, contents: string): Promise<void>;
  writeBinaryFile(path: string, contents: ArrayLike<number>): Promise<void>;
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface ShellGlobal {
  [SHELL_MARKER]?: unknown;
  [SHELL_EVENT_SINK]?: (delivery: unknown) => void;
  [SHELL_BRIDGE]?: MessageHandler;
}

/** Turns the shell's answer text into the result, or throws the failure value. */
export function decodeReply(reply: unknown): unknown {
  if (typeof reply !== "string") {
    throw "The desktop shell answered without a JSON text";
  }
  let envelope: unknown;
  try {
    envelope = JSON.parse(reply);
  } catch {
    throw "The desktop shell answered with malformed JSON";
  }
  if (envelope !== null && typeof envelope === "object") {
    if ("error" in envelope) throw (envelope as { error: unknown }).error;
    if ("ok" in envelope) return (envelope as { ok: unknown }).ok;
  }
  throw "The desktop shell answered without a result";
}

/** Whether a rejection's message carries the shell's answer envelope rather than a failure text. */
function isEnvelopeText(text: unknown): text is string {
  return typeof text === "string" && (text.startsWith('{"ok":') || text.startsWith('{"error":'));
}

type EventHandler = (payload: unknown) => void;

/** The real shell: the shell's command bridge and the global event sink. */
export function createWebKitShell(global: ShellGlobal = globalThis as unknown as ShellGlobal): Shell {
  const handlers = new Map<number, { event: string; handler: EventHandler }>();
  let nextHandlerId = 1;

  const deliver = (delivery: unknown) => {
    let value = delivery;
    if (typeof value === "string") {
      try {
        value = JSON.parse(value);
      } catch {
        return;
      }
    }
    if (value === null || typeof value !== "object") return;
    const { event, id, payload } = value as { event?: unknown; id?: unknown; payload?: unknown };
    for (const [eventId, entry] of handlers) {
      if (eventId === id && entry.event === event) entry.handler(payload);
    }
  };

  const invoke = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    const handler = global[SHELL_BRIDGE];
    if (!handler) throw new Error("The desktop shell's command bridge is not available");
    let reply: unknown;
    try {
      reply = await handler.postMessage({ command, args });
    } catch (failure) {
      const text = failure instanceof Error ? failure.message : failure;
      if (!isEnvelopeText(text)) throw text;
      reply = text;
    }
    return decodeReply(reply) as T;
  };

  return {
    isDesktop: () => Boolean(global[SHELL_MARKER]),
    invoke,
    async listen(event, handler) {
      global[SHELL_EVENT_SINK] = deliver;
      const handlerId = nextHandlerId++;
      const eventId = await invoke<number>("plugin:event|listen", { event, handler: handlerId });
      handlers.set(eventId, { event, handler });
      return async () => {
        handlers.delete(eventId);
        await invoke("plugin:event|unlisten", { event, eventId });
      };
    },
    systemLocale: () => invoke<string | null>("plugin:os|locale", {}),
    chooseFolder: () =>
      invoke<string | null>("plugin:dialog|open", { directory: true, multiple: false, recursive: false }),
    chooseSaveFile: (defaultPath, filter) =>
      invoke<string | null>("plugin:dialog|save", { defaultPath, filters: [filter] }),
    async writeTextFile(path, contents) {
      await invoke("plugin:fs|write_text_file", { path, contents });
    },
    async writeBinaryFile(path, contents) {
      await invoke("plugin:fs|write_file", { path, contents: Array.from(contents) });
    },
  };
}

let current: Shell = createWebKitShell();

/** The shell the interface talks to. */
export function shell(): Shell {
  return current;
}

/** Replaces the shell (tests install a double); answers the previous one. */
export function installShell(next: Shell): Shell {
  const previous = current;
  current = next;
  return previous;
}

/** Whether the page runs inside the desktop shell (the views receive it as `desktop`). */
export function isDesktopShell(): boolean {
  return current.isDesktop();
}
