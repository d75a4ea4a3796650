// PreferencesService: the cached UiPreferences record and its write queue. Writes run one at a
// time in call order, each merging over the record the previous one left, so quick changes of
// different fields are all kept.
import { BackendClient } from "./backend";
import { isDesktopShell } from "./shell";
import type { DisplayField, UiPreferences } from "./types";

export const defaultDisplayFields: readonly DisplayField[] = Object.freeze(["user", "assistant"]);

export const defaultUiPreferences: Readonly<UiPreferences> = Object.freeze({
  language: "system",
  theme: "system",
  display_fields: [...defaultDisplayFields],
  sidebar_recent_mode: "agents_and_directories",
  sidebar_recent_limit: 3,
});

export function copyOfDefaults(): UiPreferences {
  return { ...defaultUiPreferences, display_fields: [...defaultUiPreferences.display_fields] };
}

export class PreferencesServiceImpl {
  private cached: UiPreferences | null = null;
  private tail: Promise<unknown> = Promise.resolve();
  // Counts successful writes, so a load that was asked before one of them cannot replace it.
  private writes = 0;

  async load(): Promise<UiPreferences> {
    if (this.cached) return this.cached;
    if (!isDesktopShell()) {
      this.cached = copyOfDefaults();
      return this.cached;
    }
    const writesBefore = this.writes;
    const record = await BackendClient.getUiPreferences();
    if (this.cached && this.writes !== writesBefore) return this.cached;
    this.cached = record;
    return record;
  }

  update(partial: Partial<UiPreferences>): Promise<UiPreferences> {
    const write = this.tail.then(async () => {
      const merged: UiPreferences = { ...(await this.load()), ...partial };
      if (isDesktopShell()) await BackendClient.updateUiPreferences(merged);
      this.writes += 1;
      this.cached = merged;
      return merged;
    });
    // The queue goes on whether this write succeeds or not.
    this.tail = write.catch(() => undefined);
    return write;
  }

  /** Forgets the cache and the queue (a fresh page, for tests). */
  reset(): void {
    this.cached = null;
    this.tail = Promise.resolve();
    this.writes = 0;
  }
}

export const PreferencesService = new PreferencesServiceImpl();
