import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FRAME_BUDGET, FRAME_TIME_BUDGET, useRenderTurn } from "./renderTurns";

/** A render of `weight` that, once its turn came, takes `cost` milliseconds of the clock. */
function Costly({ weight, cost, clock }: { weight: number; cost: number; clock: { now: number } }) {
  const turn = useRenderTurn(weight);
  if (turn) clock.now += cost;
  return turn ? <span className="granted" /> : null;
}

/**
 * Mounts `count` renders of `cost` ms each, behind one that fills the first frame when `fill`;
 * answers how many turns the mounting pass gave them, then each later frame.
 */
function grantsPerFrame(count: number, weight: number, cost: number, fill = true): number[] {
  vi.useFakeTimers();
  const clock = { now: 0 };
  vi.spyOn(performance, "now").mockImplementation(() => clock.now);
  const { container } = render(
    <>
      {fill && <Costly weight={FRAME_BUDGET} cost={0} clock={clock} />}
      {Array.from({ length: count }, (_, index) => (
        <Costly key={index} weight={weight} cost={cost} clock={clock} />
      ))}
    </>,
  );
  const filler = fill ? 1 : 0;
  const granted = () => container.querySelectorAll(".granted").length - filler;
  const perFrame: number[] = [granted()];
  while (granted() < count) {
    const before = granted();
    act(() => {
      vi.advanceTimersToNextFrame();
    });
    perFrame.push(granted() - before);
    if (granted() < count && perFrame.length > count) throw new Error(`after ${perFrame.length - 1} frames only ${granted()} of ${count} renders had their turn`);
  }
  return perFrame;
}

describe("render turns", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it.each([
    // [renders, weight, ms each, turns per frame]
    // [renders, weight, ms each, whether a render fills the first frame, turns in the pass then per frame]
    ["cheap renders are bounded by weight", 10, FRAME_BUDGET / 4, 1, true, [0, 4, 4, 2]],
    ["slow renders are bounded by the frame's time", 10, 1, Math.ceil(FRAME_TIME_BUDGET / 3), true, [0, 3, 3, 3, 1]],
    ["a render slower than a frame still has its turn, one a frame", 3, 1, FRAME_TIME_BUDGET * 4, true, [0, 1, 1, 1]],
    ["the pass that mounts them stops once its renders took the frame's time", 5, 1, Math.ceil(FRAME_TIME_BUDGET / 3), false, [3, 2]],
    ["the pass that mounts them is bounded by weight too", 6, FRAME_BUDGET / 4, 0, false, [4, 2]],
  ])("%s", (_name, count, weight, cost, fill, expected) => {
    expect(grantsPerFrame(count, weight, cost, fill)).toEqual(expected);
  });
});
