// The Sources page: the index summary with the scan controls and progress, and the configured
// parsers with their counts. Everything shown comes from App, so leaving and coming back during
// a scan shows the same scan.
import { useTranslation } from "react-i18next";
import { AgentIcon } from "../shared/controls/AgentIcon";
import { Icon } from "../shared/controls/Icon";
import { ProgressBar } from "../shared/controls/ProgressBar";
import { isActiveRun } from "../shared/backend";
import { runProgressPercent } from "../shared/format";
import type { ProcessingRun } from "../shared/types";
import { configuredParsers } from "./configuredParsers";

export interface SourcesPageProps {
  productCounts: Record<string, number>;
  runs: ProcessingRun[];
  activeRun: ProcessingRun | null;
  desktop: boolean;
  onScan: (product?: string) => void;
  onCancel: () => void;
}

function SourceState({ scanning, count }: { scanning: boolean; count: number }) {
  const { t } = useTranslation();
  if (scanning) return <span className="source-state running">{t("sources.scanning")}</span>;
  if (count > 0) return <span className="source-state succeeded">{t("sources.ready")}</span>;
  return <span className="source-state idle">{t("sources.notScanned")}</span>;
}

export function SourcesPage({ productCounts, activeRun, desktop, onScan, onCancel }: SourcesPageProps) {
  const { t } = useTranslation();
  const scanning = isActiveRun(activeRun);
  const total = Object.values(productCounts).reduce((sum, count) => sum + count, 0);
  const percent = runProgressPercent(activeRun);

  let headline = t("sources.notScannedSummary");
  let scanLabel = t("sources.startScan");
  if (scanning) {
    headline = t("sources.scanInProgress");
    scanLabel = t("sources.scanningAction");
  } else if (total > 0) {
    headline = t("sources.readySummary");
    scanLabel = t("sources.rescan");
  }

  return (
    <section className="sources-page" aria-label={t("sources.label")}>
      <div className="sources-heading">
        <h1>{t("sources.title")}</h1>
        <p>{t("sources.privacy")}</p>
      </div>
      <div className="sources-unified-card">
        <div className="unified-card-main">
          <div className="unified-card-info">
            <div className="unified-card-status-line">
              <SourceState scanning={scanning} count={total} />
              <span className="unified-card-headline">{headline}</span>
            </div>
            <p className="unified-card-counts">
              {t("sources.totalSummary", { count: total, sources: configuredParsers.length })}
            </p>
          </div>
          <div className="unified-card-actions">
            <button type="button" className="primary-button" disabled={!desktop || scanning} onClick={() => onScan("all")}>
              {scanLabel}
            </button>
            {scanning && (
              <button type="button" className="secondary-button danger" onClick={onCancel}>
                {t("sources.cancelScan")}
              </button>
            )}
          </div>
        </div>
        {scanning && activeRun && (
          <div className="unified-card-progress">
            <ProgressBar value={percent} label={t("sources.scanProgress")} />
            <div className="unified-card-progress-meta">
              <span>
                {t("sources.fileProgress", {
                  completed: activeRun.progress?.completed_units ?? 0,
                  total: activeRun.progress?.total_units ?? "…",
                })}
              </span>
              <strong>{percent}%</strong>
            </div>
          </div>
        )}
        <div className="unified-card-footer">
          <Icon name="brand" />
          <span>{t("sources.indexOnly")}</span>
        </div>
      </div>
      <div className="sources-section">
        <div className="sources-section-header">
          <h2>
            {t("sources.parsersTitle")} <span className="sources-count-pill">{configuredParsers.length}</span>
          </h2>
          <p>{t("sources.parsersDescription")}</p>
        </div>
        <div className="sources-panel">
          {configuredParsers.map((parser) => {
            const count = productCounts[parser.id] ?? 0;
            return (
              <div key={parser.id} className="source-row">
                <div className="source-row-identity">
                  <AgentIcon name={parser.id} className="source-icon source-row-icon" />
                  <span className="source-row-name">{parser.name}</span>
                </div>
                <div className="source-row-path-wrap" title={parser.path}>
                  <code className="source-row-path">{parser.path}</code>
                </div>
                <div className="source-row-stats">
                  <span className="source-row-count">
                    {count > 0 ? t("sources.conversationsCount", { count }) : t("sources.noConversations")}
                  </span>
                  <SourceState scanning={scanning} count={count} />
                </div>
              </div>
            );
          })}
        </div>
      </div>
    </section>
  );
}
