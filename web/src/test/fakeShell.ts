// A test double of the desktop shell: commands answer from a table of handlers, every call is
// recorded, and answers can be held back to play them out of order.
import { installShell, type SaveFilter, type Shell, type Unlisten } from "../shared/shell";
import type { MessageShape, MessageWindow, SessionView, SessionViewOpening } from "../shared/types";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
}

export class FakeShell implements Shell {
  desktop = true;
  calls: RecordedCall[] = [];
  handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(handlers: Record<string, Handler> = {}) {
    for (const [command, handler] of Object.entries(handlers)) this.handlers.set(command, handler);
  }

  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  callsOf(command: string): RecordedCall[] {
    return this.calls.filter((call) => call.command === command);
  }

  isDesktop(): boolean {
    return this.desktop;
  }

  async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ command, args });
    const handler = this.handlers.get(command) ?? this.windowHandler(command);
    if (!handler) throw `Command ${command} not found`;
    // A handler answers a value, a promise of one, or throws the failure value.
    return (await handler(args)) as T;
  }

  /**
   * A session's opening and windows, cut from what the "get_session_view" handler answers, as the
   * backend cuts them from one parse, unless the test gives them handlers of their own.
   */
  private windowHandler(command: string): Handler | undefined {
    const whole = this.handlers.get("get_session_view");
    if (!whole) return undefined;
    if (command === "open_session_view") {
      return async (args) => {
        const view = (await whole(args)) as SessionView | null;
        const messageId = typeof args.messageId === "string" ? args.messageId : null;
        return view === null ? null : openingOf(view, Number(args.count ?? 0), messageId);
      };
    }
    if (command === "get_session_messages") {
      return async (args) => {
        const view = (await whole(args)) as SessionView | null;
        if (view === null || view.observation.session_observation_id !== args.observationId) {
          throw { code: "application.session_view_changed", message: "changed" };
        }
        return windowOf(view, Number(args.start ?? 0), Number(args.count ?? 0));
      };
    }
    return undefined;
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    await this.invoke("plugin:event|listen", { event });
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return async () => {
      set.delete(handler);
      await this.invoke("plugin:event|unlisten", { event });
    };
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  systemLocale(): Promise<string | null> {
    return this.invoke("plugin:os|locale", {});
  }

  chooseFolder(): Promise<string | null> {
    return this.invoke("plugin:dialog|open", { directory: true, multiple: false });
  }

  chooseSaveFile(defaultPath: string, filter: SaveFilter): Promise<string | null> {
    return this.invoke("plugin:dialog|save", { defaultPath, filters: [filter] });
  }

  async writeTextFile(path: string, contents: string): Promise<void> {
    await this.invoke("plugin:fs|write_text_file", { path, contents });
  }

  async writeBinaryFile(path: string, contents: ArrayLike<number>): Promise<void> {
    await this.invoke("plugin:fs|write_file", { path, contents: Array.from(contents) });
  }
}

/** Installs a fake shell for one test; call the returned function to put the previous one back. */
export function useFakeShell(shell: FakeShell): () => void {
  const previous = installShell(shell);
  return () => {
    installShell(previous);
  };
}

/** A promise whose settling the test decides. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * The opening the backend answers for `view`, with its first `count` messages and the position of
 * the message `messageId`, if asked.
 */
export function openingOf(view: SessionView, count: number, messageId: string | null = null): SessionViewOpening {
  const { messages, ...head } = view.observation;
  const shapes: MessageShape[] = [];
  const known = new Map<string, number>();
  const shape_of = messages.map((message) => {
    const shape: MessageShape = [message.role, (message.content ?? []).map((part) => part.type), message.evidence?.length ?? 0];
    const key = JSON.stringify(shape);
    let index = known.get(key);
    if (index === undefined) {
      index = shapes.push(shape) - 1;
      known.set(key, index);
    }
    return index;
  });
  const position = messageId === null ? -1 : messages.findIndex((message) => message.message_id === messageId);
  return {
    session: view.session,
    observation: head,
    message_count: messages.length,
    outline: { shapes, shape_of },
    message_position: position < 0 ? null : position,
    start: 0,
    messages: messages.slice(0, count),
  };
}

/** The window of `view` from `start`, at most `count` messages. */
export function windowOf(view: SessionView, start: number, count: number): MessageWindow {
  const { messages } = view.observation;
  const from = Math.min(start, messages.length);
  return { session_observation_id: view.observation.session_observation_id, start: from, messages: messages.slice(from, from + count) };
}
