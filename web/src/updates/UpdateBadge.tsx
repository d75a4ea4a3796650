// The top bar's badge: offers "Restart and install" once a built-in update has been downloaded.
import { useTranslation } from "react-i18next";
import { Icon } from "../shared/controls/Icon";
import { useUpdater, type UpdaterController } from "./UpdaterController";

export function UpdateBadge({ controller }: { controller: UpdaterController }) {
  const { t } = useTranslation();
  const updater = useUpdater(controller);
  const { snapshot } = updater;
  if (!snapshot || snapshot.phase !== "downloaded" || updater.postponed) return null;
  if (snapshot.installation_method !== "built_in") return null;
  const text = updater.error ?? t("updates.ready", { version: snapshot.update?.version ?? "" });
  return (
    <div className={updater.error ? "update-badge alert" : "update-badge"} role="status">
      <span className="update-badge-dot" aria-hidden="true" />
      <span className="update-badge-text" title={updater.error ?? undefined}>
        {text}
      </span>
      <button
        type="button"
        className="update-badge-install"
        disabled={updater.busy}
        onClick={() => void updater.requestInstall()}
      >
        {t("updates.install")}
      </button>
      <button
        type="button"
        className="update-badge-dismiss"
        aria-label={t("updates.later")}
        title={t("updates.later")}
        onClick={updater.postpone}
      >
        <Icon name="x" />
      </button>
    </div>
  );
}
