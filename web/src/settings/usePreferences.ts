// The preferences the window shows and changes (language, theme, display fields, sidebar quick
// filters). Each change shows at once and is undone when its save fails; for the display fields
// and the sidebar values only the latest change may undo, through a generation counter each.
import { useCallback, useEffect, useRef, useState } from "react";
import { BackendClient } from "../shared/backend";
import { LanguageService } from "../shared/language";
import { PreferencesService, defaultDisplayFields, defaultUiPreferences } from "../shared/preferences";
import { isDesktopShell } from "../shared/shell";
import { ThemeService } from "../shared/theme";
import type {
  DisplayField,
  LanguagePreference,
  SidebarRecentFilters,
  SidebarRecentMode,
  ThemePreference,
} from "../shared/types";

interface SidebarPreference {
  mode: SidebarRecentMode;
  limit: number;
}

export interface PreferenceInputs {
  /** The sidebar recents shown, so a mode change loads them only when none are there yet. */
  sidebarRecents: SidebarRecentFilters | null;
  setSidebarRecents: (recents: SidebarRecentFilters) => void;
  onError: (failure: unknown) => void;
  clearError: () => void;
}

export function usePreferences({ sidebarRecents, setSidebarRecents, onError, clearError }: PreferenceInputs) {
  const [preference, setPreference] = useState<LanguagePreference>(() => LanguageService.preference());
  const [detectedLocale, setDetectedLocale] = useState(() => LanguageService.detectedLocale());
  const [theme, setTheme] = useState<ThemePreference>(() => ThemeService.preference());
  const [displayFields, setDisplayFields] = useState<string[]>(() => [...defaultDisplayFields]);
  const [sidebarRecentMode, setSidebarRecentMode] = useState<SidebarRecentMode>(
    defaultUiPreferences.sidebar_recent_mode,
  );
  const [sidebarRecentLimit, setSidebarRecentLimit] = useState(defaultUiPreferences.sidebar_recent_limit);

  // The generations and last confirmed values, and what is shown now for the async steps to read.
  const displayFieldsGeneration = useRef(0);
  const confirmedDisplayFields = useRef<string[]>([...defaultDisplayFields]);
  const sidebarModeGeneration = useRef(0);
  const sidebarLimitGeneration = useRef(0);
  const confirmedSidebar = useRef<SidebarPreference>({
    mode: defaultUiPreferences.sidebar_recent_mode,
    limit: defaultUiPreferences.sidebar_recent_limit,
  });
  const sidebarRecentsRef = useRef<SidebarRecentFilters | null>(null);
  sidebarRecentsRef.current = sidebarRecents;
  const sidebarShown = useRef<SidebarPreference>({ mode: sidebarRecentMode, limit: sidebarRecentLimit });
  sidebarShown.current = { mode: sidebarRecentMode, limit: sidebarRecentLimit };

  // Stored display fields and sidebar settings, unless the user changed them first.
  useEffect(() => {
    PreferencesService.load()
      .then((record) => {
        if (displayFieldsGeneration.current === 0 && record.display_fields) {
          setDisplayFields([...record.display_fields]);
          confirmedDisplayFields.current = [...record.display_fields];
        }
        if (sidebarModeGeneration.current === 0 && record.sidebar_recent_mode) {
          setSidebarRecentMode(record.sidebar_recent_mode);
          confirmedSidebar.current = { ...confirmedSidebar.current, mode: record.sidebar_recent_mode };
        }
        if (sidebarLimitGeneration.current === 0 && record.sidebar_recent_limit) {
          setSidebarRecentLimit(record.sidebar_recent_limit);
          confirmedSidebar.current = { ...confirmedSidebar.current, limit: record.sidebar_recent_limit };
        }
      })
      .catch(() => undefined);
  }, []);

  // The system locale is checked again whenever the window regains focus or the browser says so.
  useEffect(() => {
    const refresh = () => {
      LanguageService.refreshDetectedLocale()
        .then(() => setDetectedLocale(LanguageService.detectedLocale()))
        .catch(() => undefined);
    };
    window.addEventListener("focus", refresh);
    window.addEventListener("languagechange", refresh);
    return () => {
      window.removeEventListener("focus", refresh);
      window.removeEventListener("languagechange", refresh);
    };
  }, []);

  const changeLanguagePreference = async (next: LanguagePreference) => {
    clearError();
    const shown = preference;
    setPreference(next);
    try {
      await LanguageService.set(next);
      setDetectedLocale(LanguageService.detectedLocale());
    } catch (failure) {
      setPreference(shown);
      onError(failure);
    }
  };

  const changeTheme = async (next: ThemePreference) => {
    clearError();
    const shown = theme;
    setTheme(next);
    try {
      await ThemeService.set(next);
    } catch (failure) {
      setTheme(shown);
      onError(failure);
    }
  };

  const changeDisplayFields = useCallback(
    async (next: string[]) => {
      clearError();
      setDisplayFields(next);
      const generation = ++displayFieldsGeneration.current;
      try {
        await PreferencesService.update({ display_fields: next as DisplayField[] });
        confirmedDisplayFields.current = next;
      } catch (failure) {
        if (generation !== displayFieldsGeneration.current) return;
        setDisplayFields(confirmedDisplayFields.current);
        onError(failure);
      }
    },
    [clearError, onError],
  );

  const changeSidebarRecentMode = async (mode: SidebarRecentMode) => {
    clearError();
    setSidebarRecentMode(mode);
    const generation = ++sidebarModeGeneration.current;
    const isCurrent = () => generation === sidebarModeGeneration.current;
    try {
      await PreferencesService.update({ sidebar_recent_mode: mode });
      confirmedSidebar.current = { ...confirmedSidebar.current, mode };
      if (isDesktopShell() && mode !== "none" && !sidebarRecentsRef.current) {
        const recents = await BackendClient.listSidebarRecentFilters(sidebarShown.current.limit);
        if (isCurrent()) setSidebarRecents(recents);
      }
    } catch (failure) {
      if (!isCurrent()) return;
      setSidebarRecentMode(confirmedSidebar.current.mode);
      onError(failure);
    }
  };

  const changeSidebarRecentLimit = async (limit: number) => {
    clearError();
    setSidebarRecentLimit(limit);
    const generation = ++sidebarLimitGeneration.current;
    const isCurrent = () => generation === sidebarLimitGeneration.current;
    try {
      await PreferencesService.update({ sidebar_recent_limit: limit });
      confirmedSidebar.current = { ...confirmedSidebar.current, limit };
      if (isDesktopShell() && sidebarShown.current.mode !== "none") {
        const recents = await BackendClient.listSidebarRecentFilters(limit);
        if (isCurrent()) setSidebarRecents(recents);
      }
    } catch (failure) {
      if (!isCurrent()) return;
      setSidebarRecentLimit(confirmedSidebar.current.limit);
      onError(failure);
    }
  };

  return {
    preference,
    detectedLocale,
    theme,
    displayFields,
    sidebarRecentMode,
    sidebarRecentLimit,
    changeLanguagePreference,
    changeTheme,
    changeDisplayFields,
    changeSidebarRecentMode,
    changeSidebarRecentLimit,
  };
}
