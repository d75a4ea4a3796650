// The last card of Settings: version, last check, release notes, status, download progress,
// errors and the update actions, all drawn from the shared controller.
import { useTranslation } from "react-i18next";
import { describeErrorCode } from "../shared/errors";
import { formatBytes, formatRelativeDay } from "../shared/format";
import { useUpdater, type UpdaterController } from "./UpdaterController";

/** Drawn while the server sent no length, so the bar still shows movement. */
const UNKNOWN_PROGRESS_WIDTH = 35;

export function UpdatesCard({ controller }: { controller: UpdaterController }) {
  const { t, i18n } = useTranslation();
  const updater = useUpdater(controller);
  const { snapshot } = updater;
  if (!snapshot) return null;

  if (snapshot.installation_method === "unavailable") {
    return (
      <div className="settings-card">
        <div className="settings-copy">
          <h2>{t("settings.updates")}</h2>
          <p>{t("settings.updatesUnsupportedDescription")}</p>
        </div>
        <div className="settings-control">
          <div className="settings-actions">
            <button type="button" className="primary-button" onClick={() => void updater.openDownloadPage()}>
              {t("settings.updatesGoToDownload")}
            </button>
          </div>
        </div>
      </div>
    );
  }

  const { phase, update } = snapshot;
  const offering = phase === "available" || phase === "downloading";
  let notes = "";
  if (update) {
    if (i18n.language.startsWith("zh") && update.notes_zh) notes = update.notes_zh;
    else if (update.notes) notes = update.notes;
  }

  const progress = phase === "downloading" ? snapshot.download_progress : null;
  const total = progress?.total_bytes;
  const percent =
    progress && total != null && total > 0
      ? Math.min(100, Math.round((progress.downloaded_bytes * 100) / total))
      : null;

  const errorText = updater.error ?? (snapshot.error_code ? describeErrorCode(snapshot.error_code) : null);

  return (
    <div className="settings-card">
      <div className="settings-copy">
        <h2>{t("settings.updates")}</h2>
        <p>{t("settings.updatesDescription")}</p>
        <p className="settings-hint">{t("settings.updatesCurrentVersion", { version: snapshot.current_version })}</p>
        {snapshot.checked_at_ms ? (
          <p className="settings-hint">
            {t("settings.updatesLastChecked", { when: formatRelativeDay(snapshot.checked_at_ms) })}
          </p>
        ) : null}
        {notes !== "" && (
          <div className="update-notes" role="note" aria-label={t("settings.updatesNotes")}>
            {notes}
          </div>
        )}
      </div>
      <div className="settings-control">
        {offering && (
          <p className="settings-status">
            {t("settings.updatesNewVersion", { version: update?.version ?? "" })}
            {update?.size ? ` · ${formatBytes(update.size)}` : ""}
          </p>
        )}
        {progress && (
          <>
            <div
              className="update-progress-track"
              role="progressbar"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent ?? undefined}
            >
              <div className="update-progress-bar" style={{ width: `${percent ?? UNKNOWN_PROGRESS_WIDTH}%` }} />
            </div>
            <p className="settings-hint">
              {formatBytes(progress.downloaded_bytes)}
              {total ? ` / ${formatBytes(total)}` : ""}
            </p>
          </>
        )}
        {phase === "idle" && snapshot.up_to_date && <p className="settings-status">{t("settings.updatesUpToDate")}</p>}
        {phase === "downloaded" && (
          <p className="settings-status">
            {updater.postponed ? t("settings.updatesPostponed") : t("settings.updatesReady")}
          </p>
        )}
        {errorText !== null && (
          <p className="settings-error" role="alert">
            {errorText}
          </p>
        )}
        <div className="settings-actions">
          <button
            type="button"
            className="secondary-button"
            disabled={updater.busy || phase === "downloaded"}
            onClick={() => void updater.check()}
          >
            {phase === "checking" ? t("settings.updatesChecking") : t("settings.updatesCheck")}
          </button>
          {offering &&
            (snapshot.installation_method === "built_in" ? (
              <button
                type="button"
                className="primary-button"
                disabled={updater.busy}
                onClick={() => void updater.download()}
              >
                {phase === "downloading" ? t("settings.updatesDownloading") : t("settings.updatesDownload")}
              </button>
            ) : (
              <button type="button" className="primary-button" onClick={() => void updater.openDownloadPage()}>
                {t("settings.updatesGoToDownload")}
              </button>
            ))}
          {phase === "downloaded" && (
            <>
              <button
                type="button"
                className={updater.postponed ? "secondary-button" : "primary-button"}
                onClick={() => void updater.install()}
              >
                {t("settings.updatesInstall")}
              </button>
              {!updater.postponed && (
                <button type="button" className="secondary-button" onClick={updater.postpone}>
                  {t("settings.updatesInstallLater")}
                </button>
              )}
            </>
          )}
        </div>
      </div>
    </div>
  );
}
