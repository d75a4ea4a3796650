import { useTranslation } from "react-i18next";
import { SessionRow } from "../shared/controls/SessionRow";
import { formatRelativeDay } from "../shared/format";
import type { SessionSummary } from "../shared/types";

export function LibrarySessionRow({
  session,
  selected,
  onClick,
}: {
  session: SessionSummary;
  selected: boolean;
  onClick: () => void;
}) {
  const { t } = useTranslation();
  const attachments = session.attachment_count;
  return (
    <SessionRow
      sourceKey={session.source_product_id}
      sourceName={session.source_product_name}
      title={session.title ? session.title : t("library.unnamed")}
      timestamp={formatRelativeDay(session.updated_at ?? session.created_at)}
      directory={session.working_directory}
      selected={selected}
      onClick={onClick}
      metaEnd={
        typeof attachments === "number" && attachments > 0
          ? t("library.attachmentCount", { count: attachments })
          : undefined
      }
    />
  );
}
