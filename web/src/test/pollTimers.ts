// Advancing faked intervals in step with the page. A poll's interval is set in an effect, and an
// effect of a render that happened outside act() runs when React's scheduler gets to it, which on a
// busy machine can be after the test has already advanced the clock: the advance then fires
// nothing and the poll it meant never comes. So the first advance waits until an interval is set.
// For tests that fake the intervals only: the wait itself runs on the real setTimeout.
import { act } from "@testing-library/react";
import { vi } from "vitest";

const WAIT_LIMIT_MS = 15_000;

/** Waits until at least one faked timer is pending, then advances the faked clock by `ms`. */
export async function advanceOncePolling(ms: number): Promise<void> {
  const began = Date.now();
  while (vi.getTimerCount() === 0) {
    if (Date.now() - began > WAIT_LIMIT_MS) {
      throw new Error(`no faked interval was set within ${WAIT_LIMIT_MS} ms, so the clock was not advanced`);
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  await act(async () => vi.advanceTimersByTime(ms));
}
