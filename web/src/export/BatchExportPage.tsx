// The batch export page. (A first form: the full page with preview and task receipt replaces it.)
import { useTranslation } from "react-i18next";

export interface BatchExportPageProps {
  desktop: boolean;
  displayFields: string[];
  onDisplayFieldsChange: (fields: string[]) => void;
}

export function BatchExportPage(_props: BatchExportPageProps) {
  const { t } = useTranslation();
  return (
    <div className="export-page">
      <div className="export-heading">
        <h1>{t("batchExport.title")}</h1>
        <p>{t("batchExport.description")}</p>
      </div>
    </div>
  );
}
