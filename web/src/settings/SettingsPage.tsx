// The Settings view: the account card, the interface preferences and the updates card. The
// preference values and their saving belong to App; this page shows them and reports changes.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { DisplayFieldSelect } from "../shared/controls/DisplayFieldSelect";
import { defaultDisplayFields } from "../shared/preferences";
import type { LanguagePreference, SidebarRecentMode, ThemePreference } from "../shared/types";
import type { UpdaterController } from "../updates/UpdaterController";
import { UpdatesCard } from "../updates/UpdatesCard";
import { AccountCard } from "./AccountCard";

export interface SettingsPageProps {
  preference: LanguagePreference;
  detectedLocale: "zh-CN" | "en";
  onChange: (preference: LanguagePreference) => void;
  theme: ThemePreference;
  onThemeChange: (theme: ThemePreference) => void;
  displayFields?: string[];
  onDisplayFieldsChange?: (fields: string[]) => void;
  sidebarRecentMode?: SidebarRecentMode;
  onSidebarRecentModeChange?: (mode: SidebarRecentMode) => void;
  sidebarRecentLimit?: number;
  onSidebarRecentLimitChange?: (limit: number) => void;
  updater: UpdaterController;
}

const sidebarModes: readonly [SidebarRecentMode, string][] = [
  ["agents_and_directories", "settings.sidebarRecentModeAgentsAndDirectories"],
  ["agents", "settings.sidebarRecentModeAgents"],
  ["directories", "settings.sidebarRecentModeDirectories"],
  ["none", "settings.sidebarRecentModeNone"],
];
const sidebarLimits = [1, 2, 3, 4, 5, 6];

function SettingsRow({
  title,
  description,
  disabled = false,
  children,
}: {
  title: string;
  description: string;
  disabled?: boolean;
  children: ReactNode;
}) {
  return (
    <div className={disabled ? "settings-row disabled" : "settings-row"}>
      <div className="settings-copy">
        <h2>{title}</h2>
        <p>{description}</p>
      </div>
      <div className="settings-control">{children}</div>
    </div>
  );
}

export function SettingsPage({
  preference,
  detectedLocale,
  onChange,
  theme,
  onThemeChange,
  displayFields = [...defaultDisplayFields],
  onDisplayFieldsChange,
  sidebarRecentMode = "agents_and_directories",
  onSidebarRecentModeChange,
  sidebarRecentLimit = 3,
  onSidebarRecentLimitChange,
  updater,
}: SettingsPageProps) {
  const { t } = useTranslation();
  const detectedName = detectedLocale === "zh-CN" ? t("settings.zhCN") : t("settings.en");
  const limitDisabled = sidebarRecentMode === "none";
  return (
    <section className="settings-page" aria-label={t("settings.title")}>
      <div className="settings-heading">
        <h1>{t("settings.title")}</h1>
        <p>{t("settings.description")}</p>
      </div>
      <AccountCard />
      <div className="settings-card settings-preferences-card">
        <SettingsRow title={t("settings.language")} description={t("settings.languageDescription")}>
          <select
            id="language-select"
            aria-label={t("settings.language")}
            value={preference}
            onChange={(event) => onChange(event.target.value as LanguagePreference)}
          >
            <option value="system">{t("settings.systemWithDetected", { language: detectedName })}</option>
            <option value="zh-CN">{t("settings.zhCN")}</option>
            <option value="en">{t("settings.en")}</option>
          </select>
        </SettingsRow>
        <div className="settings-divider" />
        <SettingsRow title={t("settings.appearance")} description={t("settings.appearanceDescription")}>
          <select
            id="theme-select"
            aria-label={t("settings.appearance")}
            value={theme}
            onChange={(event) => onThemeChange(event.target.value as ThemePreference)}
          >
            <option value="system">{t("settings.themeSystem")}</option>
            <option value="light">{t("settings.themeLight")}</option>
            <option value="dark">{t("settings.themeDark")}</option>
          </select>
        </SettingsRow>
        <div className="settings-divider" />
        <SettingsRow title={t("settings.displayFields")} description={t("settings.displayFieldsDescription")}>
          <DisplayFieldSelect selected={displayFields} onChange={(next) => onDisplayFieldsChange?.(next)} />
        </SettingsRow>
        <div className="settings-divider" />
        <SettingsRow title={t("settings.sidebarRecentMode")} description={t("settings.sidebarRecentModeDescription")}>
          <select
            id="sidebar-recent-mode-select"
            aria-label={t("settings.sidebarRecentMode")}
            value={sidebarRecentMode}
            onChange={(event) => onSidebarRecentModeChange?.(event.target.value as SidebarRecentMode)}
          >
            {sidebarModes.map(([mode, labelKey]) => (
              <option key={mode} value={mode}>
                {t(labelKey)}
              </option>
            ))}
          </select>
        </SettingsRow>
        <div className="settings-divider" />
        <SettingsRow
          title={t("settings.sidebarRecentLimit")}
          description={t("settings.sidebarRecentLimitDescription")}
          disabled={limitDisabled}
        >
          <select
            id="sidebar-recent-limit-select"
            aria-label={t("settings.sidebarRecentLimit")}
            value={sidebarRecentLimit}
            disabled={limitDisabled}
            onChange={(event) => onSidebarRecentLimitChange?.(Number(event.target.value))}
          >
            {sidebarLimits.map((limit) => (
              <option key={limit} value={limit}>
                {limit}
              </option>
            ))}
          </select>
        </SettingsRow>
      </div>
      <UpdatesCard controller={updater} />
    </section>
  );
}
