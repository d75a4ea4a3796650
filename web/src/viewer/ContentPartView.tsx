// One content part of a message, drawn by its type; unknown types are shown, never dropped.
import { useMemo, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Icon } from "../shared/controls/Icon";
import type { ContentPart } from "../shared/types";
import { LongText } from "./LongText";
import { MessageText, QuotedText } from "./MessageText";
import { toolValueSections } from "./toolValue";
import { partValueText } from "./viewerText";

/**
 * A closed block whose body is a JSON value: it is written out only while the block is open, so a
 * session with many or large tool outputs opens without formatting any of them.
 */
function ValueBlock({
  className,
  summary,
  value,
  tool = false,
}: {
  className: string;
  summary: ReactNode;
  value: unknown;
  /** A tool's arguments or result, whose texts are shown with their line breaks. */
  tool?: boolean;
}) {
  const [open, setOpen] = useState(false);
  return (
    <details className={className} onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary>{summary}</summary>
      {open && (tool ? <ToolValueText value={value} /> : <ValueText value={value} />)}
    </details>
  );
}

function ValueText({ value }: { value: unknown }) {
  const text = useMemo(() => partValueText(value), [value]);
  return <LongText text={text} />;
}

function ToolValueText({ value }: { value: unknown }) {
  const sections = useMemo(() => toolValueSections(value), [value]);
  if (sections.length === 1 && sections[0].label === null) return <LongText text={sections[0].text} />;
  return (
    <div className="tool-fields">
      {sections.map((section, index) => (
        <div className="tool-field" key={index}>
          {section.label !== null && <div className="tool-field-name">{section.label}</div>}
          <LongText text={section.text} />
        </div>
      ))}
    </div>
  );
}

/**
 * `scope` names the part within the page (its message and place), for the ids its text defines;
 * `expanded` says whether its message is shown in full.
 */
export function ContentPartView({ part, scope, expanded = false }: { part: ContentPart; scope: string; expanded?: boolean }) {
  switch (part.type) {
    case "text":
      return <MessageText text={part.text ?? ""} scope={scope} expanded={expanded} />;
    case "quoted_content":
      return <QuotedText text={part.text ?? ""} expanded={expanded} />;
    default:
      return <LabelledPart part={part} />;
  }
}

/** A part shown under a label: only these take the translation hook, which a text needs not. */
function LabelledPart({ part }: { part: ContentPart }) {
  const { t } = useTranslation();
  switch (part.type) {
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
        <ValueBlock className="tool-block" summary={t("library.toolCall", { name: part.name ?? "" })} value={part.arguments} tool />
      );
    case "tool_result":
      return <ValueBlock className="tool-block" summary={t("library.toolResult")} value={part.result} tool />;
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
