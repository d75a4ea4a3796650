// The Sources page. (A first form: the full page with the parser rows replaces it.)
import { useTranslation } from "react-i18next";
import type { ProcessingRun } from "../shared/types";

export interface SourcesPageProps {
  productCounts: Record<string, number>;
  runs: ProcessingRun[];
  activeRun: ProcessingRun | null;
  desktop: boolean;
  onScan: (product?: string) => void;
  onCancel: () => void;
}

export function SourcesPage(_props: SourcesPageProps) {
  const { t } = useTranslation();
  return (
    <div className="sources-page">
      <div className="sources-heading">
        <h1>{t("sources.title")}</h1>
      </div>
    </div>
  );
}
