// LanguageService: detects the system locale and chooses the interface language, which is the
// detected locale while the preference is "system" and the preference otherwise.
import { i18n, i18nReady, type InterfaceLanguage } from "./i18n";
import { PreferencesService } from "./preferences";
import { isDesktopShell, shell } from "./shell";
import type { LanguagePreference } from "./types";

/** Simplified Chinese tags give "zh-CN"; everything else, Traditional Chinese included, "en". */
export function normalizeLocale(tag: string | null | undefined): InterfaceLanguage {
  if (!tag) return "en";
  const lowered = tag.replace(/_/g, "-").toLowerCase();
  if (
    lowered === "zh" ||
    lowered.startsWith("zh-cn") ||
    lowered.startsWith("zh-sg") ||
    lowered.startsWith("zh-hans")
  ) {
    return "zh-CN";
  }
  return "en";
}

function browserLanguage(): string | undefined {
  return typeof navigator === "undefined" ? undefined : navigator.language;
}

export class LanguageServiceImpl {
  private current: LanguagePreference = "system";
  private detected: InterfaceLanguage = "zh-CN";

  preference(): LanguagePreference {
    return this.current;
  }

  detectedLocale(): InterfaceLanguage {
    return this.detected;
  }

  async detectLocale(): Promise<InterfaceLanguage> {
    try {
      if (isDesktopShell()) return normalizeLocale(await shell().systemLocale());
      const preferred = typeof navigator === "undefined" ? undefined : navigator.languages?.[0];
      return normalizeLocale(preferred ?? browserLanguage());
    } catch {
      return normalizeLocale(browserLanguage());
    }
  }

  private async apply(): Promise<void> {
    const language = this.current === "system" ? this.detected : this.current;
    await i18n.changeLanguage(language);
    document.documentElement.setAttribute("lang", language);
  }

  async init(): Promise<void> {
    await i18nReady;
    const [language, detected] = await Promise.all([
      PreferencesService.load().then(
        (record) => record.language,
        () => "system" as const,
      ),
      this.detectLocale(),
    ]);
    this.current = language ?? "system";
    this.detected = detected;
    await this.apply();
  }

  async set(preference: LanguagePreference): Promise<void> {
    const previous = this.current;
    this.current = preference;
    await this.apply();
    try {
      await PreferencesService.update({ language: preference });
    } catch (failure) {
      this.current = previous;
      await this.apply();
      throw failure;
    }
  }

  async refreshDetectedLocale(): Promise<void> {
    if (this.current !== "system") return;
    const detected = await this.detectLocale();
    if (detected !== this.detected) {
      this.detected = detected;
      await this.apply();
    }
  }

  /** Back to the state of a fresh page (tests). */
  reset(): void {
    this.current = "system";
    this.detected = "zh-CN";
  }
}

export const LanguageService = new LanguageServiceImpl();
