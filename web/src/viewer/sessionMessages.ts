// A session opened in the viewer arrives in windows, so that a session of tens of thousands of
// messages never crosses the bridge, nor is parsed by the page, whole. Its opening holds an outline
// of every message (what the display fields choose and count by, and the id a search hit names)
// and its first messages; every other message stands in the view as a placeholder made from its
// outline until its card comes near the visible area and asks for its window.
import { BackendClient } from "../shared/backend";
import type { ContentPart, Message, SessionObservation, SessionView, SessionViewOpening } from "../shared/types";

/** Messages of the opening: a session of up to this many arrives whole. */
export const FIRST_WINDOW = 60;
/** Messages asked for at once after the opening: a few screens of cards. */
export const WINDOW = 100;

/** Where a placeholder's message stands in its session; copies of a placeholder keep it. */
const POSITION = Symbol("position in the session");

/** The message's position in its session when it is a placeholder, else null. */
export function placeholderPosition(message: Message): number | null {
  const position = (message as { [POSITION]?: number })[POSITION];
  return position === undefined ? null : position;
}

/** The messages of one opened session: those that have arrived, and the windows asked for. */
export class SessionMessages {
  private readonly arrived: (Message | undefined)[];
  private readonly failures = new Map<number, unknown>();
  /** Starts of the windows asked for and not answered yet. */
  private readonly asked = new Set<number>();
  private readonly listeners = new Set<() => void>();
  private changes = 0;

  constructor(
    readonly sessionId: string,
    readonly observationId: string,
    readonly count: number,
    first: readonly Message[],
    firstStart = 0,
  ) {
    this.arrived = new Array<Message | undefined>(count);
    first.forEach((message, index) => {
      this.arrived[firstStart + index] = message;
    });
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** Counts the answers that have come; a card reads it to learn that it should look again. */
  version = (): number => this.changes;

  message(position: number): Message | undefined {
    return this.arrived[position];
  }

  /** Why the message at `position` could not be had, or undefined. */
  failure(position: number): unknown {
    return this.failures.get(position);
  }

  /**
   * Asks for the window that holds `position`, from the first message of it not here yet, unless
   * the message is here, failed, or is in a window already asked for.
   */
  request(position: number): void {
    if (position < 0 || position >= this.count || this.arrived[position] || this.failures.has(position)) return;
    for (const start of this.asked) if (position >= start && position < start + WINDOW) return;
    let start = position - (position % WINDOW);
    while (start < position && this.arrived[start]) start += 1;
    this.asked.add(start);
    BackendClient.getSessionMessages(this.sessionId, this.observationId, start, WINDOW)
      .then(
        (window) => {
          window.messages.forEach((message, index) => {
            this.arrived[window.start + index] = message;
          });
          // A window is cut short only after one message: an empty one would be asked again forever.
          if (window.messages.length === 0) this.failures.set(position, new Error("no message at this position"));
        },
        (failure) => {
          const end = Math.min(this.count, start + WINDOW);
          for (let at = start; at < end; at += 1) if (!this.arrived[at]) this.failures.set(at, failure);
        },
      )
      .finally(() => {
        this.asked.delete(start);
        this.changes += 1;
        for (const listener of [...this.listeners]) listener();
      });
  }
}

const openedMessages = new WeakMap<SessionObservation, SessionMessages>();

/** The windows of a view made from an opening; undefined for a view that came whole. */
export function sessionMessagesOf(view: SessionView): SessionMessages | undefined {
  return openedMessages.get(view.observation);
}

/**
 * The view of an opening: its messages where they came, and a placeholder with the outline's id,
 * role, part types and evidence count for every other.
 */
export function viewOfOpening(opening: SessionViewOpening): SessionView {
  const { outline, start } = opening;
  const messages: Message[] = outline.map(([messageId, role, partTypes, evidenceCount], position) => {
    const arrived = opening.messages[position - start];
    if (arrived) return arrived;
    return {
      message_id: messageId,
      role,
      content: partTypes.map((type) => ({ type }) as ContentPart),
      evidence: new Array(evidenceCount),
      [POSITION]: position,
    };
  });
  const observation: SessionObservation = { ...opening.observation, messages };
  const view = { session: opening.session, observation };
  const id = opening.observation.session_observation_id;
  openedMessages.set(observation, new SessionMessages(opening.session.session_id, id, outline.length, opening.messages, start));
  return view;
}

/** Opens a session for the viewer: its opening as a view, or null when it is not in the index. */
export async function openSessionView(sessionId: string): Promise<SessionView | null> {
  const opening = await BackendClient.openSessionView(sessionId, FIRST_WINDOW);
  return opening === null ? null : viewOfOpening(opening);
}
