// The multi-select dropdown behind every list filter and every display-field choice. It keeps
// only whether it is open; the selection is its caller's.
import { useEffect, useRef, useState } from "react";
import type { FilterOption } from "../displayFields";
import { sortOptionsByCount } from "../filterOrder";
import { AgentIcon } from "./AgentIcon";

export interface FilterMultiSelectProps {
  ariaLabel: string;
  allLabel: string;
  manyLabel: string;
  emptyLabel?: string;
  options: FilterOption[];
  selected: readonly string[];
  onChange: (next: string[]) => void;
  sortOptions?: (options: FilterOption[]) => FilterOption[];
  className?: string;
}

export function FilterMultiSelect({
  ariaLabel,
  allLabel,
  manyLabel,
  emptyLabel,
  options,
  selected,
  onChange,
  sortOptions = sortOptionsByCount,
  className,
}: FilterMultiSelectProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  // A selected value always stays listed, so it can still be unticked: one that is no longer
  // offered, and one that the order folded into a twin (a directory and the same path with a
  // trailing slash) and so left out.
  const offered = new Set(options.map((option) => option.value));
  const stale = selected
    .filter((value) => !offered.has(value))
    .map((value): FilterOption => ({ value, label: value, count: 0 }));
  const candidates = [...options, ...stale];
  const sorted = sortOptions(candidates);
  const listed = new Set(sorted.map((option) => option.value));
  const leftOut = candidates.filter((option) => !listed.has(option.value) && selected.includes(option.value));
  const displayed = [...sorted, ...leftOut];

  let summary: string;
  if (selected.length === 0) summary = emptyLabel ?? allLabel;
  else if (selected.length === 1) {
    summary = displayed.find((option) => option.value === selected[0])?.label ?? selected[0];
  } else summary = manyLabel;

  const toggle = (value: string) => {
    onChange(selected.includes(value) ? selected.filter((v) => v !== value) : [...selected, value]);
  };

  return (
    <div className={className ? `filter-multiselect ${className}` : "filter-multiselect"} ref={root}>
      <button
        type="button"
        className="filter-multiselect-toggle"
        aria-label={ariaLabel}
        aria-expanded={open}
        aria-haspopup="true"
        title={summary}
        onClick={() => setOpen((value) => !value)}
      >
        <span className="filter-multiselect-summary">{summary}</span>
        <span className="filter-multiselect-caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && (
        <div className="filter-popover" role="group" aria-label={ariaLabel}>
          {displayed.map((option) => (
            <label key={option.value} className="filter-option" title={option.label}>
              <input
                type="checkbox"
                checked={selected.includes(option.value)}
                onChange={() => toggle(option.value)}
              />
              {option.icon !== undefined && <AgentIcon name={option.icon} className="filter-option-icon" />}
              <span className="filter-option-label">{option.label}</span>
              {option.count !== undefined && <span className="filter-option-count">{option.count}</span>}
            </label>
          ))}
        </div>
      )}
    </div>
  );
}
