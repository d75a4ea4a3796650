// A session opened in the viewer arrives in windows, so that a session of tens of thousands of
// messages never crosses the bridge, nor is parsed by the page, whole. Its opening holds a compact
// outline of every message (what the display fields choose and count by) and its first messages;
// every other message stands in the view as a placeholder made from its outline until its card
// comes near the visible area and asks for its window. No id crosses in the outline: a search hit
// is found by asking the opening where its message stands.
import { BackendClient } from "../shared/backend";
import {
  countMessageFields,
  displayFieldOrder,
  filterMessagesByFields,
  rememberDisplayFieldCounts,
} from "../shared/displayFields";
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

/**
 * A message not arrived yet, made from its shape when its slot in a list is first read: one class,
 * so that all are plain objects of one layout.
 */
class Placeholder implements Message {
  [key: string]: unknown;
  readonly role: Message["role"];
  readonly content: Message["content"];
  readonly evidence: Message["evidence"];
  [POSITION]: number;
  constructor(
    readonly message_id: string,
    shape: Message,
    position: number,
  ) {
    this.role = shape.role;
    this.content = shape.content;
    this.evidence = shape.evidence;
    this[POSITION] = position;
  }
}

/** The messages of one opened session: those that have arrived, and the windows asked for. */
export class SessionMessages {
  /** By position: a few windows of a session of tens of thousands of messages. */
  private readonly arrived = new Map<number, Message>();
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
    first.forEach((message, index) => {
      this.arrived.set(firstStart + index, message);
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
    return this.arrived.get(position);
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
    if (position < 0 || position >= this.count || this.arrived.has(position) || this.failures.has(position)) return;
    for (const start of this.asked) if (position >= start && position < start + WINDOW) return;
    let start = position - (position % WINDOW);
    while (start < position && this.arrived.has(start)) start += 1;
    this.asked.add(start);
    BackendClient.getSessionMessages(this.sessionId, this.observationId, start, WINDOW)
      .then(
        (window) => {
          window.messages.forEach((message, index) => {
            this.arrived.set(window.start + index, message);
          });
          // A window is cut short only after one message: an empty one would be asked again forever.
          if (window.messages.length === 0) this.failures.set(position, new Error("no message at this position"));
        },
        (failure) => {
          const end = Math.min(this.count, start + WINDOW);
          for (let at = start; at < end; at += 1) if (!this.arrived.has(at)) this.failures.set(at, failure);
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

/**
 * A run of a list's slots that stand for placeholders: the session's positions [from, from +
 * count), or those listed in `positions`.
 */
interface PlaceholderRun {
  from: number;
  count: number;
  positions: readonly number[] | null;
}

const positionIn = (run: PlaceholderRun, index: number) => (run.positions ? run.positions[index] : run.from + index);

function indexIn(run: PlaceholderRun, position: number): number {
  if (run.positions) return run.positions.indexOf(position);
  return position >= run.from && position < run.from + run.count ? position - run.from : -1;
}

/** How a list made as it is read tells of its messages without making them. */
interface ListLookups {
  /** The index of the first message with the id; undefined when it cannot tell. */
  indexOf(messageId: string): number | undefined;
  /** The position of the placeholder at the index; null for a message that came. */
  positionAt(index: number): number | null;
}
const listLookups = new WeakMap<readonly Message[], ListLookups>();

/** The index of the message with the id in the list, as `findIndex` finds it; -1 when none has it. */
export function indexOfMessage(messages: readonly Message[], messageId: string): number {
  const found = listLookups.get(messages)?.indexOf(messageId);
  return found ?? messages.findIndex((message) => message.message_id === messageId);
}

/** `placeholderPosition` of the list's message at the index, without making the message. */
export function placeholderPositionAt(messages: readonly Message[], index: number): number | null {
  const lookups = listLookups.get(messages);
  return lookups ? lookups.positionAt(index) : placeholderPosition(messages[index]);
}

/** The index a property's name stands for in a list of `length`, or -1. */
function indexOfKey(key: string | symbol, length: number): number {
  if (typeof key !== "string" || key.length === 0) return -1;
  const digit = key.charCodeAt(0);
  if (digit < 48 || digit > 57) return -1;
  const index = Number(key);
  return index < length && String(index) === key ? index : -1;
}

/**
 * A list of an opening's messages: the placeholders of the runs before and after the arrived
 * messages, in order. An array to whoever reads it, but a placeholder is made only when its slot
 * is first read, and then kept: an opening of 50,000 messages makes the few its view draws, not
 * one object per position (the garbage of which a slow machine sweeps up in long pauses).
 */
function placeholderList(
  before: PlaceholderRun,
  arrived: readonly Message[],
  after: PlaceholderRun,
  placeholder: (position: number) => Message,
  asked: { position: number; messageId: string } | null,
): { list: Message[]; at: (index: number) => Message } {
  const length = before.count + arrived.length + after.count;
  // The slots made so far, by index: the list itself holds none, only its length is its own.
  const made = new Map<number, Message>();
  const at = (index: number): Message => {
    const kept = made.get(index);
    if (kept) return kept;
    const beyond = index - before.count - arrived.length;
    const message =
      index < before.count
        ? placeholder(positionIn(before, index))
        : beyond < 0
          ? arrived[index - before.count]
          : placeholder(positionIn(after, beyond));
    made.set(index, message);
    return message;
  };
  const list = new Proxy<Message[]>([], {
    get(target, key, receiver) {
      if (key === "length") return length;
      const index = indexOfKey(key, length);
      return index < 0 ? Reflect.get(target, key, receiver) : at(index);
    },
    has(target, key) {
      return indexOfKey(key, length) >= 0 || Reflect.has(target, key);
    },
    getOwnPropertyDescriptor(target, key) {
      if (key === "length") return { value: length, writable: true, enumerable: false, configurable: false };
      const index = indexOfKey(key, length);
      if (index < 0) return Reflect.getOwnPropertyDescriptor(target, key);
      return { value: at(index), writable: true, enumerable: true, configurable: true };
    },
    ownKeys(target) {
      const keys: (string | symbol)[] = Array.from({ length }, (_, index) => String(index));
      return keys.concat(Reflect.ownKeys(target));
    },
  });
  // A placeholder's id is empty, but for the one asked for: the first message with an id is an
  // arrived one or that placeholder, whichever comes first.
  const indexOf = (messageId: string) => {
    if (messageId === "") return undefined;
    const arrivedAt = arrived.findIndex((message) => message.message_id === messageId);
    let found = arrivedAt < 0 ? -1 : before.count + arrivedAt;
    if (asked && asked.messageId === messageId) {
      const inBefore = indexIn(before, asked.position);
      const inAfter = indexIn(after, asked.position);
      if (inBefore >= 0) found = inBefore;
      else if (inAfter >= 0 && found < 0) found = before.count + arrived.length + inAfter;
    }
    return found;
  };
  const positionAt = (index: number) => {
    const beyond = index - before.count - arrived.length;
    if (index < before.count) return positionIn(before, index);
    return beyond < 0 ? null : positionIn(after, beyond);
  };
  listLookups.set(list, { indexOf, positionAt });
  return { list, at };
}

/** An opening's outline: one message of each shape, each position's shape, where its messages came. */
interface OpenedOutline {
  shapes: readonly Message[];
  shapeOf: readonly number[];
  /** The positions [arrivedStart, arrivedEnd) hold the messages that came with the opening. */
  arrivedStart: number;
  arrivedEnd: number;
  arrived: readonly Message[];
  /** The placeholder of a position outside them, the one of the opening's list. */
  placeholderAt: (position: number) => Message;
  asked: { position: number; messageId: string } | null;
}
const openedOutlines = new WeakMap<SessionObservation, OpenedOutline>();

/**
 * The messages of the view that the display fields let through, as `filterMessagesByFields`
 * chooses them. An opening's placeholders are chosen by their shape, each shape once, and are
 * shown as they are (their cards show the message through the fields when it comes): a session
 * of 50,000 messages is chosen in a few milliseconds, and its placeholders are made only as the
 * list is read.
 */
export function shownMessages(view: SessionView, selection: readonly string[]): Message[] {
  const { messages } = view.observation;
  const outline = openedOutlines.get(view.observation);
  if (!outline) return filterMessagesByFields(messages, selection);
  const { shapeOf, arrivedStart, arrivedEnd } = outline;
  const shownShapes = outline.shapes.map((shape) => filterMessagesByFields([shape], selection).length > 0);
  // Only the opening's own messages are looked at one by one; every other position is a
  // placeholder, chosen by its shape alone.
  const arrived = filterMessagesByFields(outline.arrived, selection);
  const count = shapeOf.length;
  // Every shape shown (the fields most choose): the placeholders are taken as they stand instead
  // of a look at each of tens of thousands of positions, and the list itself when the fields
  // leave nothing of the arrived messages out.
  let before: PlaceholderRun = { from: 0, count: arrivedStart, positions: null };
  let after: PlaceholderRun = { from: arrivedEnd, count: count - arrivedEnd, positions: null };
  if (shownShapes.every((shapeShown) => shapeShown)) {
    const whole =
      arrived.length === arrivedEnd - arrivedStart &&
      arrived.every((message, index) => message.content.length === outline.arrived[index].content?.length);
    if (whole) return messages;
  } else {
    const shownOf = (from: number, to: number): PlaceholderRun => {
      const positions: number[] = [];
      for (let position = from; position < to; position += 1) if (shownShapes[shapeOf[position]]) positions.push(position);
      return { from, count: positions.length, positions };
    };
    before = shownOf(0, arrivedStart);
    after = shownOf(arrivedEnd, count);
  }
  return placeholderList(before, arrived, after, outline.placeholderAt, outline.asked).list;
}

/** The windows of a view made from an opening; undefined for a view that came whole. */
export function sessionMessagesOf(view: SessionView): SessionMessages | undefined {
  return openedMessages.get(view.observation);
}

/**
 * Positions of its outline an opening goes over in one task: the 50,000 of a long session, at
 * once, are a long task on a slow machine.
 */
export const PLACEHOLDERS_PER_TASK = 10_000;

/** The making of an opening's view: its outline gone over in slices, then the view. */
function openingBuilder(opening: SessionViewOpening, messageId: string | null) {
  const { outline, start, message_position: askedPosition } = opening;
  const shapes: Message[] = outline.shapes.map(([role, partTypes, evidenceCount]) => ({
    message_id: "",
    role,
    content: partTypes.map((type) => ({ type }) as ContentPart),
    evidence: new Array(evidenceCount),
  }));
  const count = outline.shape_of.length;
  const arrivedStart = Math.min(start, count);
  const arrivedEnd = Math.min(start + opening.messages.length, count);
  const arrived = opening.messages.slice(0, arrivedEnd - arrivedStart);
  // How many positions are of each shape: the display fields' counts are a sum over the shapes.
  const uses = new Array<number>(shapes.length).fill(0);
  const asked = askedPosition !== null && messageId !== null ? { position: askedPosition, messageId } : null;
  return {
    count,
    /** Goes over the outline's positions [from, to), from where the last call ended. */
    fill(from: number, to: number) {
      const shapeOf = outline.shape_of;
      for (let position = from; position < to; position += 1) uses[shapeOf[position]] += 1;
    },
    view(): SessionView {
      const { list: messages, at } = placeholderList(
        { from: 0, count: arrivedStart, positions: null },
        arrived,
        { from: arrivedEnd, count: count - arrivedEnd, positions: null },
        (position) => {
          const id = asked !== null && position === asked.position ? asked.messageId : "";
          return new Placeholder(id, shapes[outline.shape_of[position]], position);
        },
        asked,
      );
      const observation: SessionObservation = { ...opening.observation, messages };
      openedOutlines.set(observation, {
        shapes,
        shapeOf: outline.shape_of,
        arrivedStart,
        arrivedEnd,
        arrived,
        // The opening's list holds every position at its own index.
        placeholderAt: at,
        asked,
      });
      const counts = countMessageFields([]);
      shapes.forEach((shape, index) => {
        const own = countMessageFields([shape]);
        for (const field of displayFieldOrder) counts[field] += own[field] * uses[index];
      });
      rememberDisplayFieldCounts(messages, counts);
      const id = opening.observation.session_observation_id;
      openedMessages.set(observation, new SessionMessages(opening.session.session_id, id, count, opening.messages, start));
      return { session: opening.session, observation };
    },
  };
}

/**
 * The view of an opening: its messages where they came, and a placeholder with its shape's role,
 * part types and evidence count for every other. A placeholder's id is empty, but for the one
 * at the opening's `message_position`, which takes `messageId`, the id asked for, so that the list
 * can bring it into view before its window comes. Placeholders of a shape share its parts; each
 * is made when its place in the list is first read.
 */
export function viewOfOpening(opening: SessionViewOpening, messageId: string | null = null): SessionView {
  const builder = openingBuilder(opening, messageId);
  builder.fill(0, builder.count);
  return builder.view();
}

/** Resolves in a task of its own: what the page has waited for (a frame among it) comes first. */
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** `viewOfOpening`, its outline gone over `PLACEHOLDERS_PER_TASK` positions to a task. */
export async function viewOfOpeningInSteps(opening: SessionViewOpening, messageId: string | null = null): Promise<SessionView> {
  const builder = openingBuilder(opening, messageId);
  for (let from = 0; from < builder.count; from += PLACEHOLDERS_PER_TASK) {
    if (from > 0) await nextTask();
    builder.fill(from, Math.min(builder.count, from + PLACEHOLDERS_PER_TASK));
  }
  return builder.view();
}

/**
 * Opens a session for the viewer: its opening as a view, or null when it is not in the index.
 * `messageId`: the message to be brought into view, a search hit's.
 */
export async function openSessionView(sessionId: string, messageId: string | null = null): Promise<SessionView | null> {
  const opening = await BackendClient.openSessionView(sessionId, FIRST_WINDOW, messageId);
  return opening === null ? null : viewOfOpeningInSteps(opening, messageId);
}
