import { act, render } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FRAME_BUDGET, FRAME_TIME_BUDGET, FRAME_WAIT_LIMIT, resetRenderTurns, useRenderTurn } from "./renderTurns";

/** A render of `weight` that, once its turn came, takes `cost` milliseconds of the clock. */
function Costly({ weight, cost, clock }: { weight: number; cost: number; clock: { now: number } }) {
  const turn = useRenderTurn(weight);
  if (turn) clock.now += cost;
  return turn ? <span className="granted" /> : null;
}

/**
 * Mounts `count` renders of `cost` ms each behind one that fills the first frame; answers how many
 * turns each later frame gave.
 */
function grantsPerFrame(count: number, weight: number, cost: number): number[] {
  vi.useFakeTimers();
  const clock = { now: 0 };
  vi.spyOn(performance, "now").mockImplementation(() => clock.now);
  const { container } = render(
    <>
      <Costly weight={FRAME_BUDGET} cost={0} clock={clock} />
      {Array.from({ length: count }, (_, index) => (
        <Costly key={index} weight={weight} cost={cost} clock={clock} />
      ))}
    </>,
  );
  const granted = () => container.querySelectorAll(".granted").length;
  expect(granted()).toBe(1);
  const perFrame: number[] = [];
  while (granted() < count + 1) {
    const before = granted();
    act(() => {
      vi.advanceTimersToNextFrame();
    });
    perFrame.push(granted() - before);
    if (perFrame.length > count) throw new Error(`after ${perFrame.length} frames only ${granted()} of ${count + 1} renders had their turn`);
  }
  return perFrame;
}

describe("render turns", () => {
  afterEach(() => {
    resetRenderTurns();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it.each([
    // [renders, weight, ms each, turns per frame]
    ["cheap renders are bounded by weight", 10, FRAME_BUDGET / 4, 1, [4, 4, 2]],
    ["slow renders are bounded by the frame's time", 10, 1, Math.ceil(FRAME_TIME_BUDGET / 3), [3, 3, 3, 1]],
    ["a render slower than a frame still has its turn, one a frame", 3, 1, FRAME_TIME_BUDGET * 4, [1, 1, 1]],
  ])("%s", (_name, count, weight, cost, expected) => {
    expect(grantsPerFrame(count, weight, cost)).toEqual(expected);
  });

  it.each([
    // [renders, weight, ms each, turns in the pass, turns in the next frame]
    ["slow renders stop once the pass's time is spent", 8, FRAME_BUDGET / 8, Math.ceil((FRAME_TIME_BUDGET * 2) / 3), 2, 2],
    ["a heavy render after the first is timed, however close to the untimed weight", 4, FRAME_BUDGET / 4 - 16, FRAME_TIME_BUDGET, 1, 1],
    ["short renders are not timed", 8, 8, FRAME_TIME_BUDGET / 3, 8, 0],
  ])("a pass renders while its time lasts, the rest in the next frames: %s", (_name, count, weight, cost, inPass, inFrame) => {
    vi.useFakeTimers();
    const clock = { now: 0 };
    vi.spyOn(performance, "now").mockImplementation(() => clock.now);
    const { container } = render(
      <>
        {Array.from({ length: count }, (_, index) => (
          <Costly key={index} weight={weight} cost={cost} clock={clock} />
        ))}
      </>,
    );
    const granted = () => container.querySelectorAll(".granted").length;
    expect(granted()).toBe(inPass);
    act(() => {
      vi.advanceTimersToNextFrame();
    });
    expect(granted() - inPass).toBe(inFrame);
  });

  it("a render asked for after one that must wait waits too, a weightless one as well", () => {
    vi.useFakeTimers();
    const clock = { now: 0 };
    vi.spyOn(performance, "now").mockImplementation(() => clock.now);
    const order: string[] = [];
    function Named({ name, weight }: { name: string; weight: number }) {
      const turn = useRenderTurn(weight);
      useEffect(() => {
        if (turn) order.push(name);
      }, [turn, name]);
      return null;
    }
    render(
      <>
        <Named name="first" weight={FRAME_BUDGET - 1} />
        <Named name="second" weight={FRAME_BUDGET} />
        <Named name="weightless" weight={0} />
      </>,
    );
    expect(order).toEqual(["first"]);
    for (let frame = 0; frame < 3; frame += 1) {
      act(() => {
        vi.advanceTimersToNextFrame();
      });
    }
    expect(order).toEqual(["first", "second", "weightless"]);
  });

  it("gives turns in a task of their own when no frame comes, then waits for a frame to show them", () => {
    vi.useFakeTimers();
    const clock = { now: 0 };
    vi.spyOn(performance, "now").mockImplementation(() => clock.now);
    // Frames come only when this test lets one come.
    let frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", (handle: number) => {
      frames[handle - 1] = () => {};
    });
    const frame = () =>
      act(() => {
        const due = frames;
        frames = [];
        for (const callback of due) callback(clock.now);
      });
    const { container } = render(
      <>
        {Array.from({ length: 4 }, (_, index) => (
          <Costly key={index} weight={FRAME_BUDGET} cost={1} clock={clock} />
        ))}
      </>,
    );
    const granted = () => container.querySelectorAll(".granted").length;
    expect(granted()).toBe(1);
    act(() => {
      vi.advanceTimersByTime(FRAME_WAIT_LIMIT - 1);
    });
    expect(granted()).toBe(1);
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(granted()).toBe(2);
    // After a task's turns the next wait for a frame, however long it takes to come.
    act(() => {
      vi.advanceTimersByTime(FRAME_WAIT_LIMIT * 10);
    });
    expect(granted()).toBe(2);
    // That frame shows what the task rendered; the turns after it come with the frame after.
    frame();
    expect(granted()).toBe(2);
    frame();
    expect(granted()).toBe(3);
    frame();
    expect(granted()).toBe(4);
  });
});
