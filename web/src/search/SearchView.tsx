// The search view. (A first form: the full view with hits, copy and its own viewer replaces it.)
import { useTranslation } from "react-i18next";

export interface SearchViewProps {
  active: boolean;
  desktop: boolean;
  sessionCount: number;
  favoriteUpdates: ReadonlySet<string>;
  displayFields: string[];
  onDisplayFieldsChange: (fields: string[]) => void;
  onToggleFavorite: (sessionId: string, isFavorite: boolean) => Promise<boolean>;
  onScan: () => void;
}

export function SearchView(_props: SearchViewProps) {
  const { t } = useTranslation();
  return (
    <div className="search-view">
      <h1>{t("search.title")}</h1>
      <p>{t("search.description")}</p>
    </div>
  );
}
