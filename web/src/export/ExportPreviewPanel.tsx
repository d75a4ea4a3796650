// The right panel of the export page: what the chosen range would write, and the start.
import { useTranslation } from "react-i18next";
import { Icon } from "../shared/controls/Icon";
import { formatBytes } from "../shared/format";
import type { BatchExportPreview, ConflictPolicy } from "../shared/types";

export interface ExportPreviewPanelProps {
  preview: BatchExportPreview | null;
  conflictPolicy: ConflictPolicy;
  startDisabled: boolean;
  onConflictPolicyChange: (policy: ConflictPolicy) => void;
  onStart: () => void;
}

export function ExportPreviewPanel({
  preview,
  conflictPolicy,
  startDisabled,
  onConflictPolicyChange,
  onStart,
}: ExportPreviewPanelProps) {
  const { t } = useTranslation();
  return (
    <section className="export-preview-panel">
      <h2>{t("batchExport.previewTitle")}</h2>
      {preview === null ? (
        <div className="export-preview-empty">
          <Icon name="export" />
          <p>{t("batchExport.previewHint")}</p>
        </div>
      ) : (
        <>
          <div className="export-preview-stats">
            <div>
              <strong>{preview.session_count}</strong>
              <span>{t("batchExport.conversations")}</span>
            </div>
            <div>
              <strong>{preview.file_count}</strong>
              <span>{t("batchExport.files")}</span>
            </div>
            <div>
              <strong>{formatBytes(preview.estimated_bytes)}</strong>
              <span>{t("batchExport.estimatedSize")}</span>
            </div>
          </div>
          <p className="export-source-note">
            {t("batchExport.sourceBreakdown", {
              indexed: preview.indexed_sessions,
              onDemand: preview.on_demand_sessions,
            })}
          </p>
          <label className="conflict-control">
            <span>{t("batchExport.conflict")}</span>
            <select
              value={conflictPolicy}
              onChange={(event) => onConflictPolicyChange(event.target.value as ConflictPolicy)}
            >
              <option value="keep_both">{t("batchExport.keepBoth")}</option>
              <option value="skip">{t("batchExport.skip")}</option>
              <option value="overwrite">{t("batchExport.overwrite")}</option>
            </select>
          </label>
          <button
            type="button"
            className="primary-button export-start-button"
            disabled={startDisabled}
            onClick={onStart}
          >
            {t("batchExport.chooseFolderAndStart")}
          </button>
        </>
      )}
    </section>
  );
}
