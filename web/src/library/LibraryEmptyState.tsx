import { useTranslation } from "react-i18next";
import { Icon } from "../shared/controls/Icon";

export function LibraryEmptyState({
  desktop,
  preparing,
  onScan,
}: {
  desktop: boolean;
  preparing: boolean;
  onScan: (scope: string) => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="empty-state">
      <div className="empty-illustration">
        <Icon name="library" />
      </div>
      {preparing ? (
        <>
          <h2>{t("library.preparingTitle")}</h2>
          <p>{t("library.preparingDescription")}</p>
        </>
      ) : (
        <>
          <h2>{t("library.emptyTitle")}</h2>
          <p>{t("library.emptyDescription")}</p>
          <button type="button" className="primary-button" disabled={!desktop} onClick={() => onScan("all")}>
            {t("library.scanThisComputer")}
          </button>
        </>
      )}
    </div>
  );
}
