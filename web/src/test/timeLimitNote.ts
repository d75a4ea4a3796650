// A reporter that says where the suite stood shortly before the test's time limit, which ends
// the run without a word: the files and the tests under way, and how long the test had run,
// counted from when the test began (VELLUMRY_TEST_STARTED_AT_MS, set before npm and Vitest
// start, which on a loaded machine take a good part of the limit themselves).
import { relative } from "node:path";
import type { Reporter, TestCase, TestModule } from "vitest/node";

/** How long before the limit the note is written. */
export const NOTE_LEAD_MS = 20_000;

export interface TimeLimitNoteOptions {
  /** The test's time limit in seconds; no note without one. */
  limitSeconds: number;
  /** When the test began, in milliseconds since the epoch. */
  startedAtMs: number;
  now?: () => number;
  write?: (text: string) => void;
}

/** A test file as the run names it: its path under the project's root. */
function moduleName(testModule: TestModule): string {
  return relative(testModule.project.config.root, testModule.moduleId);
}

export class TimeLimitNote implements Reporter {
  private readonly modules = new Set<string>();
  private readonly cases = new Map<string, string>();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private readonly now: () => number;
  private readonly write: (text: string) => void;

  constructor(private readonly options: TimeLimitNoteOptions) {
    this.now = options.now ?? Date.now;
    this.write = options.write ?? ((text) => process.stderr.write(text));
  }

  /** The note for a run under the environment's limit, if it names one. */
  static fromEnvironment(env: NodeJS.ProcessEnv = process.env): TimeLimitNote[] {
    const limitSeconds = Number(env.VELLUMRY_TEST_TIME_LIMIT_S ?? 0);
    if (!(limitSeconds > 0)) return [];
    const startedAtMs = Number(env.VELLUMRY_TEST_STARTED_AT_MS) || Date.now();
    return [new TimeLimitNote({ limitSeconds, startedAtMs })];
  }

  onInit(): void {
    const due = this.options.startedAtMs + this.options.limitSeconds * 1000 - NOTE_LEAD_MS;
    this.timer = setTimeout(() => this.note(), Math.max(0, due - this.now()));
    // The note never keeps a finished run alive.
    this.timer.unref?.();
  }

  onTestModuleStart(testModule: TestModule): void {
    this.modules.add(moduleName(testModule));
  }

  onTestModuleEnd(testModule: TestModule): void {
    this.modules.delete(moduleName(testModule));
  }

  onTestCaseReady(testCase: TestCase): void {
    this.cases.set(testCase.id, `${moduleName(testCase.module)} > ${testCase.fullName}`);
  }

  onTestCaseResult(testCase: TestCase): void {
    this.cases.delete(testCase.id);
  }

  onTestRunEnd(): void {
    clearTimeout(this.timer);
  }

  private note(): void {
    const elapsed = Math.round((this.now() - this.options.startedAtMs) / 1000);
    const files = [...this.modules].join(", ") || "none";
    const tests = [...this.cases.values()].join("; ") || "none";
    this.write(
      `web tests: still running after ${elapsed} s of the test's ${this.options.limitSeconds} s; ` +
        `files under way: ${files}; tests under way: ${tests}\n`,
    );
  }
}
