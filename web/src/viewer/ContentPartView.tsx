// One content part of a message, drawn by its type; unknown types are shown, never dropped.
import { useMemo, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Icon } from "../shared/controls/Icon";
import type { ContentPart } from "../shared/types";
import { LongText } from "./LongText";
import { MessageText, QuotedText } from "./MessageText";
import { partValueText } from "./viewerText";

/**
 * A closed block whose body is a JSON value: it is written out only while the block is open, so a
 * session with many or large tool outputs opens without formatting any of them.
 */
function ValueBlock({ className, summary, value }: { className: string; summary: ReactNode; value: unknown }) {
  const [open, setOpen] = useState(false);
  return (
    <details className={className} onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary>{summary}</summary>
      {open && <ValueText value={value} />}
    </details>
  );
}

function ValueText({ value }: { value: unknown }) {
  const text = useMemo(() => partValueText(value), [value]);
  return <LongText text={text} />;
}

/**
 * `scope` names the part within the page (its message and place), for the ids its text defines;
 * `expanded` says whether its message is shown in full.
 */
export function ContentPartView({ part, scope, expanded = false }: { part: ContentPart; scope: string; expanded?: boolean }) {
  const { t } = useTranslation();
  switch (part.type) {
    case "text":
      return <MessageText text={part.text ?? ""} scope={scope} expanded={expanded} />;
    case "quoted_content":
      return <QuotedText text={part.text ?? ""} expanded={expanded} />;
    case "file_reference":
    case "image_reference":
      return (
        <div className="attachment">
          <Icon name="paperclip" />
          <span>{t("library.attachmentReference", { id: part.attachment_id ?? "" })}</span>
        </div>
      );
    case "tool_call":
      return (
        <ValueBlock className="tool-block" summary={t("library.toolCall", { name: part.name ?? "" })} value={part.arguments} />
      );
    case "tool_result":
      return <ValueBlock className="tool-block" summary={t("library.toolResult")} value={part.result} />;
    default:
      return (
        <ValueBlock
          className="unknown-block"
          summary={t("library.unknownContent", { type: part.source_type ? part.source_type : t("common.unknownType") })}
          value={part.value}
        />
      );
  }
}
