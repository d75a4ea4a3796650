// The page's one translation-library instance, with both tables loaded. It starts in Chinese (the
// page's starting language) and falls back to English, which also holds the plural forms.
import i18next, { type TFunction } from "i18next";
import { initReactI18next } from "react-i18next";
import { en } from "./translations/en";
import { zhCN } from "./translations/zh-CN";

export const supportedLanguages = ["zh-CN", "en"] as const;
export type InterfaceLanguage = (typeof supportedLanguages)[number];

export const i18n = i18next.createInstance();

export const i18nReady: Promise<TFunction> = i18n.use(initReactI18next).init({
  resources: {
    "zh-CN": { translation: zhCN },
    en: { translation: en },
  },
  lng: "zh-CN",
  fallbackLng: "en",
  supportedLngs: [...supportedLanguages],
  interpolation: { escapeValue: false },
  returnNull: false,
});

/** The resolved interface language: always one of the two tables. */
export function interfaceLanguage(): InterfaceLanguage {
  return i18n.language === "en" ? "en" : "zh-CN";
}

/**
 * Texts that take no values, by language and key, each looked up once: a list draws the same few
 * labels on every card, and each lookup of the library costs far more than a map's.
 */
const plainTexts = new Map<string, string>();
export function plainText(key: string): string {
  const cacheKey = `${i18n.language}\u0000${key}`;
  let text = plainTexts.get(cacheKey);
  if (text === undefined) {
    text = i18n.t(key);
    plainTexts.set(cacheKey, text);
  }
  return text;
}
