// ThemeService: turns the theme preference into the page's colour scheme ("data-theme" and
// color-scheme on the root element) and keeps following the system scheme while it is "system".
import { PreferencesService } from "./preferences";
import type { ThemePreference } from "./types";

const DARK_QUERY = "(prefers-color-scheme: dark)";

export type ResolvedTheme = "light" | "dark";

function systemPrefersDark(): boolean {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return false;
  return window.matchMedia(DARK_QUERY).matches;
}

export function resolveTheme(preference: ThemePreference): ResolvedTheme {
  if (preference === "light" || preference === "dark") return preference;
  return systemPrefersDark() ? "dark" : "light";
}

export class ThemeServiceImpl {
  private current: ThemePreference = "system";
  private watched: MediaQueryList | null = null;

  private readonly onSchemeChange = () => {
    if (this.current === "system") this.apply();
  };

  preference(): ThemePreference {
    return this.current;
  }

  apply(): void {
    const resolved = resolveTheme(this.current);
    const root = document.documentElement;
    root.setAttribute("data-theme", resolved);
    root.style.colorScheme = resolved;
  }

  async init(): Promise<void> {
    this.apply();
    let stored: ThemePreference | undefined;
    try {
      stored = (await PreferencesService.load()).theme;
    } catch {
      stored = undefined;
    }
    this.current = stored ?? "system";
    this.apply();
    if (!this.watched && typeof window !== "undefined" && typeof window.matchMedia === "function") {
      this.watched = window.matchMedia(DARK_QUERY);
      this.watched.addEventListener("change", this.onSchemeChange);
    }
  }

  async set(preference: ThemePreference): Promise<void> {
    const previous = this.current;
    this.current = preference;
    this.apply();
    try {
      await PreferencesService.update({ theme: preference });
    } catch (failure) {
      this.current = previous;
      this.apply();
      throw failure;
    }
  }

  /** Stops watching and returns to "system" (tests). */
  reset(): void {
    this.watched?.removeEventListener("change", this.onSchemeChange);
    this.watched = null;
    this.current = "system";
  }
}

export const ThemeService = new ThemeServiceImpl();
