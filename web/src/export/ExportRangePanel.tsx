// The left panel of the export page: which sessions, which content and which file format.
import { useTranslation } from "react-i18next";
import { productNames } from "../shared/agents";
import { DisplayFieldSelect } from "../shared/controls/DisplayFieldSelect";
import type { ExportDateRange, ExportFormat, ExportSource } from "./batchFilter";

/** The products a batch can be limited to, in the order the select lists them. */
const exportSourceProducts = ["antigravity", "claude_code", "codex"] as const;

export interface ExportRangePanelProps {
  source: ExportSource;
  range: ExportDateRange;
  format: ExportFormat;
  displayFields: string[];
  previewing: boolean;
  previewDisabled: boolean;
  onSourceChange: (source: ExportSource) => void;
  onRangeChange: (range: ExportDateRange) => void;
  onFormatChange: (format: ExportFormat) => void;
  onDisplayFieldsChange: (fields: string[]) => void;
  onPreview: () => void;
}

export function ExportRangePanel(props: ExportRangePanelProps) {
  const { t } = useTranslation();
  return (
    <section className="export-config-panel">
      <h2>{t("batchExport.rangeTitle")}</h2>
      <div className="export-form-grid">
        <label>
          <span>{t("batchExport.source")}</span>
          <select value={props.source} onChange={(event) => props.onSourceChange(event.target.value as ExportSource)}>
            <option value="all">{t("batchExport.allSources")}</option>
            {exportSourceProducts.map((id) => (
              <option key={id} value={id}>
                {productNames[id]}
              </option>
            ))}
          </select>
        </label>
        <div className="export-field-control">
          <span>{t("settings.displayFields")}</span>
          <DisplayFieldSelect selected={props.displayFields} onChange={props.onDisplayFieldsChange} />
        </div>
        <label>
          <span>{t("batchExport.time")}</span>
          <select value={props.range} onChange={(event) => props.onRangeChange(event.target.value as ExportDateRange)}>
            <option value="all">{t("batchExport.allTime")}</option>
            <option value="30_days">{t("batchExport.last30Days")}</option>
            <option value="year">{t("batchExport.lastYear")}</option>
          </select>
        </label>
        <label>
          <span>{t("batchExport.format")}</span>
          <select value={props.format} onChange={(event) => props.onFormatChange(event.target.value as ExportFormat)}>
            <option value="markdown">Markdown (.md)</option>
            <option value="word">Word (.docx)</option>
          </select>
        </label>
      </div>
      <button
        type="button"
        className="secondary-button export-preview-button"
        disabled={props.previewDisabled}
        onClick={props.onPreview}
      >
        {props.previewing ? t("batchExport.previewing") : t("batchExport.preview")}
      </button>
    </section>
  );
}
