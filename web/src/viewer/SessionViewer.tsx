// The reading pane: one re-parsed session with its header and the messages the display fields let
// through. (A first form: the full viewer with exports and content-part views replaces it.)
import { useTranslation } from "react-i18next";
import { AgentIcon } from "../shared/controls/AgentIcon";
import { DisplayFieldSelect } from "../shared/controls/DisplayFieldSelect";
import { Icon } from "../shared/controls/Icon";
import { defaultDisplayFields } from "../shared/preferences";
import { filterMessagesByFields } from "../shared/displayFields";
import { formatDate, roleLabel } from "../shared/format";
import type { SessionView } from "../shared/types";

export interface SessionViewerProps {
  view: SessionView;
  highlightedMessageId?: string | null;
  desktop: boolean;
  isFavorite: boolean;
  favoriteUpdating: boolean;
  onToggleFavorite: () => void;
  displayFields?: readonly string[];
  onDisplayFieldsChange?: (fields: string[]) => void;
}

export function SessionViewer({
  view,
  desktop,
  isFavorite,
  favoriteUpdating,
  onToggleFavorite,
  displayFields = defaultDisplayFields,
  onDisplayFieldsChange,
}: SessionViewerProps) {
  const { t } = useTranslation();
  const { session, observation } = view;
  const shown = filterMessagesByFields(observation.messages, displayFields);
  const favoriteText = isFavorite ? t("library.removeFavorite") : t("library.addFavorite");
  return (
    <article className="session-viewer">
      <header className="viewer-header">
        <div className="viewer-title-row">
          <div className="viewer-title-group">
            <AgentIcon name={session.source_product.product_id} className="viewer-avatar" />
            <h2>{session.title ? session.title : t("library.unnamed")}</h2>
          </div>
          <div className="viewer-header-actions top">
            <button
              type="button"
              className={isFavorite ? "favorite-button header active" : "favorite-button header"}
              aria-label={favoriteText}
              aria-pressed={isFavorite}
              disabled={!desktop || favoriteUpdating}
              onClick={onToggleFavorite}
            >
              <Icon name="star" />
              {favoriteText}
            </button>
          </div>
        </div>
        <div className="viewer-meta-row">
          <div className="viewer-meta">
            <span className="viewer-source-tag">{session.source_product.display_name}</span>
            <span>{formatDate(session.updated_at)}</span>
          </div>
          {onDisplayFieldsChange && (
            <div className="viewer-header-actions export-actions">
              <DisplayFieldSelect selected={displayFields} onChange={onDisplayFieldsChange} view={view} />
            </div>
          )}
        </div>
      </header>
      <div className="messages">
        {shown.map((message) => (
          <article
            key={message.message_id}
            id={`message-${message.message_id}`}
            className={`message-card role-${message.role}`}
          >
            <div className="message-meta">{roleLabel(message.role)}</div>
            <div className="message-content">
              {message.content.map((part, index) => (
                <p key={index}>{typeof part.text === "string" ? part.text : null}</p>
              ))}
            </div>
          </article>
        ))}
      </div>
    </article>
  );
}
