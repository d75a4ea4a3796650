// Turns for costly renders (Markdown, pieces of long text), shared by every viewer on the page:
// each frame renders what fits in one budget and the rest waits, in the order it asked, for the
// next frames. A session of many messages, one long message and "Show full message" all go
// through it, so none of them holds the page for long, however much text there is. A frame also
// stops giving turns once its renders have taken `FRAME_TIME_BUDGET`: on a slow or busy machine the
// same weight costs many times longer, and a frame then renders less instead of stalling. A pass
// that renders outside the frames (a click, a scroll) is timed the same way.
import { useEffect, useState } from "react";
import { flushSync } from "react-dom";

/** Weight one frame may render: about 16 KiB of Markdown, a few tens of milliseconds here. */
export const FRAME_BUDGET = 16 * 1024;
/** Milliseconds of rendering after which a frame gives no further turn (it always gives one). */
export const FRAME_TIME_BUDGET = 30;
/**
 * Milliseconds a waiting turn waits for the next frame before it is given in a task of its own. On
 * a busy machine frames come late (the page waits for the compositor, which waits for a core) while
 * the page's own thread is free; a long answer would render one frame's budget per late frame.
 */
export const FRAME_WAIT_LIMIT = 50;
interface Waiting {
  weight: number;
  grant: () => void;
}

let spent = 0;
let frameScheduled = false;
/**
 * When the turns being given now began: the frame's start while a frame gives its turns, else the
 * first turn of the pass that is rendering (null between passes).
 */
let turnsStart: number | null = null;
/** Weight given since `turnsStart`. */
let turnsWeight = 0;
const waiting: Waiting[] = [];

/**
 * Runs the waiting turns before the next frame, or in a task of their own when no frame came within
 * `FRAME_WAIT_LIMIT`. After such a task the next turns wait for a frame, which then lays out and
 * paints what the task rendered: two budgets never run back to back.
 */
function scheduleFrame() {
  if (frameScheduled) return;
  frameScheduled = true;
  if (typeof requestAnimationFrame !== "function") {
    setTimeout(() => {
      frameScheduled = false;
      runFrame();
      if (waiting.length > 0) scheduleFrame();
    }, 0);
    return;
  }
  const frame = requestAnimationFrame(() => {
    clearTimeout(timer);
    frameScheduled = false;
    runFrame();
    if (waiting.length > 0) scheduleFrame();
  });
  const timer = setTimeout(() => {
    cancelAnimationFrame(frame);
    // Still scheduled while its turns render: whatever they ask for waits for the frame below.
    runFrame();
    requestAnimationFrame(() => {
      frameScheduled = false;
      spent = 0;
      if (waiting.length > 0) scheduleFrame();
    });
  }, FRAME_WAIT_LIMIT);
}

function fits(weight: number): boolean {
  return spent === 0 || spent + weight <= FRAME_BUDGET;
}

/**
 * Weight given without looking at the clock: past the first turn (which is always given, a unit of
 * Markdown however long it takes), the clock decides only once the turns weigh more than this, so
 * many short messages, not worth timing, render together.
 */
const UNTIMED_PASS_WEIGHT = FRAME_BUDGET / 4;

/** Gives the waiting turns that fit in one budget, each rendered at once, while time is left. */
function runFrame() {
  spent = 0;
  const start = performance.now();
  turnsStart = start;
  turnsWeight = 0;
  while (waiting.length > 0 && fits(waiting[0].weight)) {
    if (spent > 0 && performance.now() - start >= FRAME_TIME_BUDGET) {
      // The frame's time is spent: nothing else renders in it, asked for now or waiting.
      spent = Infinity;
      break;
    }
    const next = waiting.shift()!;
    spent += next.weight;
    turnsWeight += next.weight;
    // Rendered here and now, so the clock above sees what each turn cost.
    flushSync(next.grant);
  }
  turnsStart = null;
}

/**
 * Whether the turns being given have taken their time: renders asked for in one pass (the units of
 * a text just expanded, the cards a scroll brings in) are timed as a frame's turns are, and once
 * the time is spent nothing else renders in this frame.
 */
function outOfTime(weight: number): boolean {
  if (turnsStart === null || turnsWeight === 0 || turnsWeight + weight <= UNTIMED_PASS_WEIGHT) return false;
  return performance.now() - turnsStart >= FRAME_TIME_BUDGET;
}

/** A turn in this frame when nothing waits before it and it fits; answers whether it was given. */
function takeTurnNow(weight: number): boolean {
  if (waiting.length > 0 || !fits(weight) || outOfTime(weight)) {
    // Whatever asks after it in this frame waits too, so turns are given in the order asked for,
    // also among renders of one pass (whose waits are queued only once the pass is done), a
    // weightless one among them.
    spent = Infinity;
    scheduleFrame();
    return false;
  }
  if (turnsStart === null) {
    turnsStart = performance.now();
    turnsWeight = 0;
    // The pass renders in this task; the next one is timed from its own first turn.
    queueMicrotask(() => {
      turnsStart = null;
    });
  }
  turnsWeight += weight;
  spent += weight;
  // The next frame starts with the whole budget again.
  scheduleFrame();
  return true;
}

/**
 * Whether a render of `weight` may happen now: true at once while the frame has room, else false
 * until its turn comes in a later frame. A turn once given stays given.
 */
export function useRenderTurn(weight: number): boolean {
  const [granted, setGranted] = useState(() => takeTurnNow(weight));
  useEffect(() => {
    if (granted) return;
    const entry: Waiting = { weight, grant: () => setGranted(true) };
    waiting.push(entry);
    scheduleFrame();
    return () => {
      const index = waiting.indexOf(entry);
      if (index >= 0) waiting.splice(index, 1);
    };
  }, [granted, weight]);
  return granted;
}

/**
 * Gives the frame in which the calling component first renders to that component: the costly
 * renders asked for in the same pass (its children's among them) wait for the next frame. For a
 * view whose own first layout is costly, such as a panel shown for the first time.
 */
export function useOwnFrame(): void {
  useState(() => {
    spent = Math.max(spent, FRAME_BUDGET);
    scheduleFrame();
    return null;
  });
}

/** Forgets the frame's spending and every waiting turn (between tests). */
export function resetRenderTurns() {
  waiting.length = 0;
  spent = 0;
  frameScheduled = false;
  turnsStart = null;
  turnsWeight = 0;
}
