// The display-field dropdown as every view shows it: fixed option order, the shared labels.
import { useTranslation } from "react-i18next";
import { displayFieldOptions } from "../displayFields";
import { keepOrder } from "../filterOrder";
import type { SessionView } from "../types";
import { FilterMultiSelect } from "./FilterMultiSelect";

export function DisplayFieldSelect({
  selected,
  onChange,
  view,
  className,
}: {
  selected: readonly string[];
  onChange: (next: string[]) => void;
  view?: SessionView | null;
  className?: string;
}) {
  const { t } = useTranslation();
  return (
    <FilterMultiSelect
      className={className}
      ariaLabel={t("settings.displayFieldsLabel")}
      allLabel={t("settings.allDisplayFields")}
      emptyLabel={t("settings.noDisplayFields")}
      manyLabel={t("settings.selectedDisplayFieldCount", { count: selected.length })}
      options={displayFieldOptions(t, view)}
      selected={selected}
      onChange={onChange}
      sortOptions={keepOrder}
    />
  );
}
