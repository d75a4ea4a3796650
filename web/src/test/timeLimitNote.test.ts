import { afterEach, describe, expect, it, vi } from "vitest";
import type { TestCase, TestModule } from "vitest/node";
import { NOTE_LEAD_MS, TimeLimitNote } from "./timeLimitNote";

const ROOT = "/home/user/vellumry/web";
const testModule = (id: string) =>
  ({ moduleId: `${ROOT}/${id}`, project: { config: { root: ROOT } } }) as unknown as TestModule;
const testCase = (id: string, module: string, fullName: string) =>
  ({ id, fullName, module: testModule(module) }) as unknown as TestCase;

afterEach(() => {
  vi.useRealTimers();
});

describe("TimeLimitNote", () => {
  it("says what is under way shortly before the limit, counted from when the test began", () => {
    vi.useFakeTimers();
    const written: string[] = [];
    // The test began 70 s before Vitest set up its reporters (npm, Vite and the workers starting).
    const began = Date.now() - 70_000;
    const note = new TimeLimitNote({ limitSeconds: 300, startedAtMs: began, write: (text) => written.push(text) });
    note.onInit();
    note.onTestModuleStart(testModule("src/a.test.ts"));
    note.onTestModuleStart(testModule("src/b.test.ts"));
    note.onTestCaseReady(testCase("1", "src/a.test.ts", "A > first"));
    note.onTestCaseResult(testCase("1", "src/a.test.ts", "A > first"));
    note.onTestCaseReady(testCase("2", "src/a.test.ts", "A > second"));
    note.onTestModuleEnd(testModule("src/b.test.ts"));
    vi.advanceTimersByTime(300_000 - NOTE_LEAD_MS - 70_000 - 1);
    expect(written).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(written).toEqual([
      "web tests: still running after 280 s of the test's 300 s; files under way: src/a.test.ts; " +
        "tests under way: src/a.test.ts > A > second\n",
    ]);
  });

  it("writes nothing for a run that ends in time, and is due at once when the start already took longer", () => {
    vi.useFakeTimers();
    const written: string[] = [];
    const inTime = new TimeLimitNote({ limitSeconds: 300, startedAtMs: Date.now(), write: (text) => written.push(text) });
    inTime.onInit();
    inTime.onTestRunEnd();
    vi.advanceTimersByTime(600_000);
    expect(written).toEqual([]);

    const late = new TimeLimitNote({ limitSeconds: 30, startedAtMs: Date.now() - 25_000, write: (text) => written.push(text) });
    late.onInit();
    vi.advanceTimersByTime(0);
    expect(written).toEqual(["web tests: still running after 25 s of the test's 30 s; files under way: none; tests under way: none\n"]);
  });

  it("is made only under a limit the environment names", () => {
    expect(TimeLimitNote.fromEnvironment({})).toEqual([]);
    expect(TimeLimitNote.fromEnvironment({ VELLUMRY_TEST_TIME_LIMIT_S: "0" })).toEqual([]);
    expect(TimeLimitNote.fromEnvironment({ VELLUMRY_TEST_TIME_LIMIT_S: "600", VELLUMRY_TEST_STARTED_AT_MS: "5" })).toHaveLength(1);
  });
});
