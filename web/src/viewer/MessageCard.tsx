// One message of the reading pane: its role and time, its content parts, the first evidence
// location and, for user and assistant messages, the per-message exports. A list draws many cards
// at once, so a card takes its labels from the table once looked up, and is drawn again by its
// viewer when the language changes.
import { Icon } from "../shared/controls/Icon";
import { i18n, plainText } from "../shared/i18n";
import { formatDateTime, roleLabel } from "../shared/format";
import type { SingleExportFormat } from "../shared/singleExport";
import type { ExportScope, Message } from "../shared/types";
import { RoleBadge } from "./badges";
import { ContentPartView } from "./ContentPartView";
import { evidenceLabel, LONG_MESSAGE_LENGTH, messageTextLength } from "./viewerText";

export type MessageExportScope = Extract<ExportScope, "full_conversation" | "question_answer_pairs">;

/** The key that ties an export button to its feedback. */
export function exportKey(scope: string, format: SingleExportFormat, messageId?: string | null): string {
  const base = messageId ? `${messageId}:${scope}` : scope;
  return format === "word" ? `${base}:word` : base;
}

export interface MessageCardProps {
  message: Message;
  highlighted: boolean;
  expanded: boolean;
  showEvidence?: boolean;
  onToggle: () => void;
  /** The export key under way in this viewer, if any. */
  exporting: string | null;
  exported: string | null;
  desktop: boolean;
  onExport: (scope: MessageExportScope, format: SingleExportFormat) => void;
}

export function MessageCard({
  message,
  highlighted,
  expanded,
  showEvidence = true,
  onToggle,
  exporting,
  exported,
  desktop,
  onExport,
}: MessageCardProps) {
  const long = messageTextLength(message.content) > LONG_MESSAGE_LENGTH;
  const firstEvidence = message.evidence?.[0];
  const classes = ["message-card", `role-${message.role}`];
  if (highlighted) classes.push("highlighted");

  const exportButton = (scope: MessageExportScope, format: SingleExportFormat, labelKey: string) => {
    const key = exportKey(scope, format, message.message_id);
    let label = plainText(labelKey);
    if (exporting === key) label = plainText("export.saving");
    else if (exported === key) label = plainText("export.saved");
    return (
      <button
        type="button"
        className="export-button"
        disabled={!desktop || exporting !== null}
        onClick={() => onExport(scope, format)}
      >
        {label}
      </button>
    );
  };

  const exportable = message.role === "user" || message.role === "assistant";
  return (
    <article id={`message-${message.message_id}`} className={classes.join(" ")}>
      <div className="message-meta">
        <RoleBadge role={message.role} />
        <span>{roleLabel(message.role)}</span>
        {message.branch_id ? <span className="branch">{i18n.t("library.branch", { branch: message.branch_id })}</span> : null}
        {exportable && (
          <span className="message-export-actions">
            {exportButton("full_conversation", "markdown", "export.message")}
            {exportButton("full_conversation", "word", "export.messageWord")}
            {message.role === "assistant" && exportButton("question_answer_pairs", "markdown", "export.pair")}
            {message.role === "assistant" && exportButton("question_answer_pairs", "word", "export.pairWord")}
          </span>
        )}
        <time>{formatDateTime(message.created_at)}</time>
      </div>
      <div className={long && !expanded ? "message-content collapsed" : "message-content"}>
        {message.content.map((part, index) => (
          <ContentPartView key={index} part={part} scope={`${message.message_id}-${index}`} expanded={expanded} />
        ))}
      </div>
      {long && (
        <button type="button" className="expand-button" onClick={onToggle}>
          {expanded ? plainText("library.collapseLongMessage") : plainText("library.expandLongMessage")}
        </button>
      )}
      {showEvidence && firstEvidence && (
        <details className="evidence">
          <summary>
            <Icon name="link" />
            {plainText("library.originalEvidence")}
          </summary>
          <code>{evidenceLabel(firstEvidence)}</code>
        </details>
      )}
    </article>
  );
}
