import { useTranslation } from "react-i18next";
import type { Page } from "../shared/types";

export function Pagination({ page, onChange }: { page: Page<unknown>; onChange: (offset: number) => void }) {
  const { t } = useTranslation();
  const { offset, limit, total } = page;
  return (
    <nav className="pagination">
      <button type="button" disabled={offset <= 0} onClick={() => onChange(Math.max(0, offset - limit))}>
        {t("common.previous")}
      </button>
      <span>
        {Math.floor(offset / limit) + 1} / {Math.ceil(total / limit)}
      </span>
      <button type="button" disabled={offset + limit >= total} onClick={() => onChange(offset + limit)}>
        {t("common.next")}
      </button>
    </nav>
  );
}
