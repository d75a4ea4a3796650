// The two-column layout of the library and the search view: a list beside a viewer.
import type { ReactNode } from "react";

export function SplitView({
  listLabel,
  list,
  viewerLabel,
  viewer,
  className,
}: {
  listLabel: string;
  list: ReactNode;
  viewerLabel: string;
  viewer: ReactNode;
  className?: string;
}) {
  return (
    <div className={className ? `content-grid ${className}` : "content-grid"}>
      <section className="session-column" aria-label={listLabel}>
        {list}
      </section>
      <section className="viewer-column" aria-label={viewerLabel}>
        {viewer}
      </section>
    </div>
  );
}
