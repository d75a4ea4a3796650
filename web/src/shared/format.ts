// How sizes, progress, times and statuses are written. Each function depends only on its inputs,
// the current time and the interface language.
import { i18n, interfaceLanguage, plainText } from "./i18n";
import type { ProcessingRun, TimestampMillis } from "./types";

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;
const DAY_MS = 86_400_000;

/** One decimal, half up: the quotients by powers of two are exact, and toFixed rounds ties up. */
export function formatBytes(bytes: number): string {
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KB`;
  if (bytes < GIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${(bytes / GIB).toFixed(1)} GB`;
}

/** Capped at 100: a run whose total was underestimated is still at most done. */
export function runProgressPercent(run: Pick<ProcessingRun, "progress"> | null | undefined): number {
  const total = run?.progress?.total_units;
  if (!run || total == null || total === 0) return 0;
  return Math.min(100, Math.round((run.progress.completed_units * 100) / total));
}

/**
 * One formatter per kind and language, made when first asked for: a session's cards each write a
 * time, and making a formatter costs far more than formatting with one.
 */
const dateFormats = new Map<string, Intl.DateTimeFormat>();
function dateFormat(kind: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const language = interfaceLanguage();
  const key = `${kind} ${language}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(language, options);
    dateFormats.set(key, format);
  }
  return format;
}

const DAY: Intl.DateTimeFormatOptions = { month: "short", day: "numeric" };
const DATE: Intl.DateTimeFormatOptions = { year: "numeric", month: "short", day: "numeric" };
const DATE_TIME: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };

/**
 * Makes every format times are written with, for the interface language. The first date format a
 * page makes loads the language's calendar data, a single task of about a quarter of a second on
 * a slow or busy machine: made when the first session opened draws its header and cards, it
 * would hold that opening.
 */
export function prepareDateFormats(): void {
  dateFormat("day", DAY);
  dateFormat("date", DATE);
  dateFormat("time", DATE_TIME);
}

/** How long the page may stay busy before the formats are made all the same. */
const IDLE_WAIT_MS = 2000;

function whenIdle(run: () => void) {
  if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: IDLE_WAIT_MS });
  else setTimeout(run, 0);
}

let prepared: Promise<void> | null = null;

/**
 * `prepareDateFormats` once the page has nothing else to do, and again after each change of the
 * interface language; answers when the first have been made.
 */
export function prepareDateFormatsWhenIdle(): Promise<void> {
  if (!prepared) {
    prepared = new Promise((resolve) =>
      whenIdle(() => {
        prepareDateFormats();
        resolve();
      }),
    );
    i18n.on("languageChanged", () => whenIdle(prepareDateFormats));
  }
  return prepared;
}

function known(time: TimestampMillis | null | undefined): time is TimestampMillis {
  return time != null && time !== 0;
}

/** Whole 24-hour periods, not calendar days: 23 hours ago is still "Today". */
export function formatRelativeDay(time: TimestampMillis | null | undefined, now: number = Date.now()): string {
  if (!known(time)) return i18n.t("common.unknownTime");
  const days = Math.floor((now - time) / DAY_MS);
  if (days <= 0) return i18n.t("date.today");
  if (days === 1) return i18n.t("date.yesterday");
  if (days < 30) return i18n.t("date.daysAgo", { count: days });
  return dateFormat("day", DAY).format(time);
}

export function formatDate(time: TimestampMillis | null | undefined): string {
  if (!known(time)) return i18n.t("common.unknownTime");
  return dateFormat("date", DATE).format(time);
}

export function formatDateTime(time: TimestampMillis | null | undefined): string {
  if (!known(time)) return i18n.t("common.unknownTime");
  return dateFormat("time", DATE_TIME).format(time);
}

/**
 * The last millisecond of a date input's day in local time, so the whole day is included. Times
 * are unsigned, so a day before 1970 gives the epoch: nothing indexed is older anyway.
 */
export function endOfLocalDay(dateText: string | null | undefined): TimestampMillis | undefined {
  if (!dateText) return undefined;
  const [year, month, day] = dateText.split("-").map((part) => (part.trim() === "" ? NaN : Number(part)));
  if (![year, month, day].every((value) => Number.isFinite(value))) return undefined;
  const nextDay = new Date(2000, 0, 1);
  nextDay.setFullYear(year, month - 1, day + 1);
  nextDay.setHours(0, 0, 0, 0);
  const end = nextDay.getTime() - 1;
  if (Number.isNaN(end)) return undefined;
  return Math.max(0, end);
}

export const parseStatusLabel = (status: string) => i18n.t(`status.parse.${status}`);
// A role outside these (a newer backend's) is labelled as the unknown role, never as a raw key.
const messageRoles = new Set(["user", "assistant", "system", "tool", "unknown"]);
const knownRole = (role: string) => (messageRoles.has(role) ? role : "unknown");
export const roleLabel = (role: string) => plainText(`status.role.${knownRole(role)}`);
/** The role badge's short mark: the user's own label, a short word or letter for the others. */
export const roleBadgeLabel = (role: string) =>
  role === "user" ? roleLabel("user") : plainText(`status.roleBadge.${knownRole(role)}`);
export const runStatusLabel = (status: string) => i18n.t(`status.run.${status}`);
export const batchStatusLabel = (status: string) => i18n.t(`batchExport.status.${status}`);
