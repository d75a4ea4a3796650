// One content part of a message, drawn by its type; unknown types are shown, never dropped.
import { useTranslation } from "react-i18next";
import { Icon } from "../shared/controls/Icon";
import type { ContentPart } from "../shared/types";
import { MarkdownView, markdownIdPrefix } from "./MarkdownView";
import { formatJsonValue } from "./viewerText";

/** `scope` names the part within the page (its message and place), for the ids its text defines. */
export function ContentPartView({ part, scope }: { part: ContentPart; scope: string }) {
  const { t } = useTranslation();
  switch (part.type) {
    case "text":
      return <MarkdownView text={part.text ?? ""} idPrefix={markdownIdPrefix(scope)} />;
    case "quoted_content":
      return <blockquote>{part.text ?? ""}</blockquote>;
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
        <details className="tool-block">
          <summary>{t("library.toolCall", { name: part.name ?? "" })}</summary>
          <pre>{formatJsonValue(part.arguments)}</pre>
        </details>
      );
    case "tool_result":
      return (
        <details className="tool-block">
          <summary>{t("library.toolResult")}</summary>
          <pre>{formatJsonValue(part.result)}</pre>
        </details>
      );
    default:
      return (
        <details className="unknown-block">
          <summary>
            {t("library.unknownContent", { type: part.source_type ? part.source_type : t("common.unknownType") })}
          </summary>
          <pre>{formatJsonValue(part.value)}</pre>
        </details>
      );
  }
}
