// The processing receipt overlay. (A first form: the full receipt with counts and errors replaces it.)
import { useTranslation } from "react-i18next";
import { Icon } from "../shared/controls/Icon";
import type { ProcessingRun } from "../shared/types";

export interface ProcessingReceiptProps {
  run: ProcessingRun | null;
  onClose: () => void;
}

export function ProcessingReceipt({ onClose }: ProcessingReceiptProps) {
  const { t } = useTranslation();
  return (
    <div className="overlay">
      <aside className="receipt-panel" aria-label={t("receipt.label")}>
        <header>
          <h2>{t("receipt.label")}</h2>
          <button type="button" aria-label={t("receipt.closeLabel")} onClick={onClose}>
            <Icon name="close" />
          </button>
        </header>
      </aside>
    </div>
  );
}
