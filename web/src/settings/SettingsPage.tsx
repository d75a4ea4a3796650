// The Settings page. (A first form: the full page with every card replaces it.)
import { useTranslation } from "react-i18next";
import type { UpdaterController } from "../updates/UpdaterController";
import type { LanguagePreference, SidebarRecentMode, ThemePreference } from "../shared/types";

export interface SettingsPageProps {
  preference: LanguagePreference;
  detectedLocale: "zh-CN" | "en";
  onChange: (preference: LanguagePreference) => void;
  theme: ThemePreference;
  onThemeChange: (theme: ThemePreference) => void;
  displayFields: string[];
  onDisplayFieldsChange: (fields: string[]) => void;
  sidebarRecentMode: SidebarRecentMode;
  onSidebarRecentModeChange: (mode: SidebarRecentMode) => void;
  sidebarRecentLimit: number;
  onSidebarRecentLimitChange: (limit: number) => void;
  updater: UpdaterController;
}

export function SettingsPage(_props: SettingsPageProps) {
  const { t } = useTranslation();
  return (
    <div className="settings-page">
      <div className="settings-heading">
        <h1>{t("settings.title")}</h1>
        <p>{t("settings.description")}</p>
      </div>
    </div>
  );
}
