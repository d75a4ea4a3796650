import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTimedKey } from "./useTimedKey";

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("useTimedKey", () => {
  it("counts its time from the first frame that draws the feedback", () => {
    const { result } = renderHook(() => useTimedKey(1600));
    // No frame is drawn for a while, as after a native dialog: the feedback waits for one.
    const frames: FrameRequestCallback[] = [];
    const paint = vi.spyOn(globalThis, "requestAnimationFrame").mockImplementation((callback) => {
      frames.push(callback);
      return frames.length;
    });
    act(() => result.current[1]("saved"));
    act(() => vi.advanceTimersByTime(5000));
    expect(result.current[0]).toBe("saved");

    paint.mockRestore();
    act(() => frames.forEach((frame) => frame(performance.now())));
    act(() => vi.advanceTimersByTime(1599));
    expect(result.current[0]).toBe("saved");
    act(() => vi.advanceTimersByTime(1));
    expect(result.current[0]).toBeNull();
  });

  it("a newer key, or the same key shown again, gets its full time", () => {
    const { result } = renderHook(() => useTimedKey(1600));
    act(() => result.current[1]("a"));
    act(() => vi.advanceTimersToNextFrame());
    act(() => vi.advanceTimersByTime(1000));
    act(() => result.current[1]("a"));
    act(() => vi.advanceTimersToNextFrame());
    act(() => vi.advanceTimersByTime(1000));
    expect(result.current[0]).toBe("a");
    act(() => result.current[1]("b"));
    act(() => vi.advanceTimersToNextFrame());
    act(() => vi.advanceTimersByTime(1599));
    expect(result.current[0]).toBe("b");
    act(() => vi.advanceTimersByTime(1));
    expect(result.current[0]).toBeNull();
  });
});
