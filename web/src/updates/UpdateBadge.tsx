// The top bar's update badge. (A first form: shown only once an update is ready to install.)
import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { UpdaterController } from "./UpdaterController";

export function UpdateBadge({ controller }: { controller: UpdaterController }) {
  const { t } = useTranslation();
  const snapshot = useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    () => controller.getSnapshot(),
  );
  if (snapshot.phase !== "downloaded" || !snapshot.update) return null;
  return (
    <div className="update-badge">
      <span className="update-badge-dot" />
      <span className="update-badge-text">{t("updates.ready", { version: snapshot.update.version })}</span>
    </div>
  );
}
