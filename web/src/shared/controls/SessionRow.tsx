// One session in a list (the library's and the search view's), with optional slots for what a
// list adds: a badge after the title, text after the subline, details below and action buttons.
import type { ReactNode } from "react";
import { AgentIcon } from "./AgentIcon";

export interface SessionRowProps {
  sourceKey: string;
  sourceName: string;
  title: string;
  timestamp: string;
  directory?: string | null;
  selected: boolean;
  onClick: () => void;
  badge?: ReactNode;
  metaEnd?: ReactNode;
  details?: ReactNode;
  actions?: ReactNode;
}

export function SessionRow({
  sourceKey,
  sourceName,
  title,
  timestamp,
  directory,
  selected,
  onClick,
  badge,
  metaEnd,
  details,
  actions,
}: SessionRowProps) {
  const classes = ["session-row"];
  if (details !== undefined) classes.push("has-details");
  if (selected) classes.push("selected");
  return (
    <div className={classes.join(" ")}>
      <button
        type="button"
        className="session-row-main"
        aria-current={selected ? "true" : undefined}
        onClick={onClick}
      >
        <AgentIcon name={sourceKey} className="session-avatar" />
        <span className="session-copy">
          <span className="session-title">
            <strong>{title}</strong>
            {badge}
          </span>
          <span className="session-subline">
            <span className="session-source-tag">{sourceName}</span>
            <span className="session-subline-sep">·</span>
            <time>{timestamp}</time>
            {directory ? (
              <>
                <span className="session-subline-sep">·</span>
                <span className="session-dir" title={directory}>
                  {directory}
                </span>
              </>
            ) : null}
            {metaEnd}
          </span>
          {details}
        </span>
      </button>
      {actions !== undefined && <div className="session-row-actions">{actions}</div>}
    </div>
  );
}
