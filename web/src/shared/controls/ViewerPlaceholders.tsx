// What the viewer column shows while a session loads, and before one is chosen.
import { useTranslation } from "react-i18next";

function ViewerArt() {
  return (
    <div className="viewer-art" aria-hidden="true">
      <span />
      <span />
      <span />
    </div>
  );
}

export function ViewerLoading() {
  const { t } = useTranslation();
  return (
    <div className="viewer-placeholder" aria-live="polite">
      <ViewerArt />
      <h2>{t("library.loadingTitle")}</h2>
      <p>{t("library.loadingDescription")}</p>
    </div>
  );
}

export function ViewerPlaceholder() {
  const { t } = useTranslation();
  return (
    <div className="viewer-placeholder">
      <ViewerArt />
      <h2>{t("library.placeholderTitle")}</h2>
      <p>{t("library.placeholderDescription")}</p>
    </div>
  );
}
