// What the viewer column shows while a session loads, before one is chosen, and when the chosen
// one cannot be shown.
import { useTranslation } from "react-i18next";
import { shownErrorText, type ShownError } from "../errors";
import { Icon } from "./Icon";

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

/** In place of the viewer when a session cannot be shown: the reason, and no actions. */
export function ViewerError({ error }: { error: ShownError }) {
  const { t } = useTranslation();
  return (
    <div className="viewer-placeholder viewer-error" role="alert">
      <Icon name="warning" className="viewer-error-icon" />
      <h2>{t("library.openFailedTitle")}</h2>
      <p>{shownErrorText(error)}</p>
    </div>
  );
}
