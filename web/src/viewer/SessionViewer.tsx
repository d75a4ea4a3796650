// The reading pane: one re-parsed session with its header, the messages the display fields let
// through, and the whole-session and per-message exports. Its own state (expansions, export
// feedback) lives as long as the host shows the same observation.
import { startTransition, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { AgentIcon } from "../shared/controls/AgentIcon";
import { DisplayFieldSelect } from "../shared/controls/DisplayFieldSelect";
import { Icon } from "../shared/controls/Icon";
import { filterMessagesByFields } from "../shared/displayFields";
import { shownErrorText, shownFailure, type ShownError } from "../shared/errors";
import { formatDate } from "../shared/format";
import { defaultDisplayFields } from "../shared/preferences";
import { saveSessionMarkdown, saveSessionWord, type SingleExportFormat } from "../shared/singleExport";
import type { Message, SessionView } from "../shared/types";
import { EXPORTED_FEEDBACK_MS, useTimedKey } from "../shared/useTimedKey";
import { ParseStatusBadge } from "./badges";
import { elementWithId } from "./MarkdownView";
import { exportKey, MessageCard, type MessageExportScope } from "./MessageCard";
import {
  indexOfMessage,
  placeholderPosition,
  placeholderPositionAt,
  sessionMessagesOf,
  shownMessages,
  type SessionMessages,
} from "./sessionMessages";
import { SlotDrawing, WindowedMessages, type WindowedMessagesHandle } from "./WindowedMessages";

/** Lets the list render first, so the highlighted card exists when it is scrolled to. */
const HIGHLIGHT_SCROLL_DELAY_MS = 80;
/** Above this many shown messages only the cards near the visible area are in the page. */
export const WINDOWED_LIST_MIN = 40;

/** What a card of the position can show: its message once come, or why it could not be had. */
function settledAt(messages: SessionMessages, position: number) {
  return { messages, message: messages.message(position), failure: messages.failure(position) };
}

/**
 * The card of a message that had not arrived with the opening: an empty card until its window
 * comes, then the message as the display fields show it, or why it could not be had.
 */
function ArrivingCard({
  position,
  messages,
  displayFields,
  render,
}: {
  position: number;
  messages: SessionMessages;
  displayFields: readonly string[];
  render: (message: Message) => ReactNode;
}) {
  // A window's cards are drawn as a transition, which React splits over frames: the hundred
  // messages of a window that comes at once are never one long task. When its message (or why it
  // could not be had) has come, the card draws it once the list gives it its turn: the cards in
  // view first, the others a frame later, and after a jump its card first and the others a frame
  // each (see WindowedMessages): a window's cards laid out together, a score of them, would be one
  // long frame on a slow machine. A card still waiting only looks again, to ask for its window.
  const [seen, setSeen] = useState(messages.version());
  const [drawn, setDrawn] = useState(() => settledAt(messages, position));
  const showing = drawn.messages === messages ? drawn : settledAt(messages, position);
  const settled = useRef(false);
  useLayoutEffect(() => {
    settled.current = showing.message !== undefined || showing.failure !== undefined;
  });
  const drawInSlot = useContext(SlotDrawing);
  useEffect(() => {
    let due = false;
    let cancel = () => {};
    const look = () => {
      if (due || settled.current) return;
      const version = messages.version();
      const come = settledAt(messages, position);
      if (come.message === undefined && come.failure === undefined) {
        startTransition(() => setSeen(version));
        return;
      }
      due = true;
      cancel = drawInSlot(() => {
        due = false;
        startTransition(() => {
          setDrawn(settledAt(messages, position));
          setSeen(messages.version());
        });
      });
    };
    const stop = messages.subscribe(look);
    // A window may have come between this card's drawing and now.
    look();
    return () => {
      stop();
      cancel();
    };
  }, [messages, position, drawInSlot]);
  const arrived = showing.message;
  const failure = showing.failure;
  const waiting = !arrived && failure === undefined;
  useEffect(() => {
    if (!waiting) return;
    // A card only flown past (a scroll bar dragged, a smooth scroll over thousands of cards)
    // asks for nothing: its window is asked for if it is still in the page at the next frame.
    // A card a scroll draws is drawn in the frame's scroll step, before that frame's callbacks:
    // the first callback is still this frame, the second the next one, after its scroll.
    // Asked again after every change while it waits: a window cut short (large messages) or
    // asked while another covering it was under way leaves it waiting.
    if (typeof requestAnimationFrame !== "function") {
      messages.request(position);
      return;
    }
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => messages.request(position));
    });
    return () => cancelAnimationFrame(frame);
  }, [waiting, messages, position, seen]);
  if (arrived) {
    const [shown] = filterMessagesByFields([arrived], displayFields);
    return render(shown ?? { ...arrived, content: [] });
  }
  if (failure !== undefined) {
    return (
      <div className="message-card message-unavailable" role="alert">
        {shownErrorText(shownFailure(failure))}
      </div>
    );
  }
  return <div className="message-card message-arriving" aria-busy="true" />;
}

/**
 * A slot's key: a placeholder's is its position, as placeholders have no id of their own (a number,
 * so that the tens of thousands of them cost no text each).
 */
function slotKey(message: Message): string | number {
  const position = placeholderPosition(message);
  return position === null ? `id:${message.message_id}` : position;
}

/** `slotKey` of the list's message at the index: a placeholder's is had without making it. */
function slotKeyAt(messages: readonly Message[], index: number): string | number {
  return placeholderPositionAt(messages, index) ?? slotKey(messages[index]);
}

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
  highlightedMessageId,
  desktop,
  isFavorite,
  favoriteUpdating,
  onToggleFavorite,
  displayFields = defaultDisplayFields,
  onDisplayFieldsChange,
}: SessionViewerProps) {
  const { t } = useTranslation();
  const { session, observation } = view;
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [exporting, setExporting] = useState<string | null>(null);
  const [exported, showExported] = useTimedKey(EXPORTED_FEEDBACK_MS);
  const [exportError, setExportError] = useState<ShownError | null>(null);
  const viewerRoot = useRef<HTMLElement>(null);
  const windowedList = useRef<WindowedMessagesHandle>(null);
  // The highlight and opening whose jump was last asked for: a list made after it (a change of
  // fields that brings the session over the windowed length) is not told to wait for a jump.
  const jumpAskedFor = useRef<{ messageId: string; observation: unknown } | null>(null);

  // Chosen again only when the session or the fields change: a session may hold 50,000 messages.
  const fieldsKey = displayFields.join(",");
  const shown = useMemo(
    () => shownMessages(view, fieldsKey === "" ? [] : fieldsKey.split(",")),
    [view, fieldsKey],
  );
  const showEvidence = displayFields.includes("evidence");

  useEffect(() => {
    if (!highlightedMessageId) return;
    const timer = setTimeout(() => {
      jumpAskedFor.current = { messageId: highlightedMessageId, observation };
      // A long session holds only the cards near the visible area: the list brings the card
      // there, also one already in the page, and holds it while the cards around it settle.
      if (windowedList.current?.bringIntoView(highlightedMessageId)) return;
      // The same session may be open in another viewer too, with the same ids: look in this one.
      const root = viewerRoot.current;
      const element = root && elementWithId(root, `message-${highlightedMessageId}`);
      if (element && typeof element.scrollIntoView === "function") {
        element.scrollIntoView({ behavior: "smooth", block: "center" });
      }
    }, HIGHLIGHT_SCROLL_DELAY_MS);
    return () => clearTimeout(timer);
    // Each opening is looked through again: one made for another hit of the same session knows
    // where that hit stands, the one shown before may not.
  }, [highlightedMessageId, observation]);

  const startExport = async (
    scope: MessageExportScope,
    messageId: string | null,
    format: SingleExportFormat = "markdown",
  ) => {
    const key = exportKey(scope, format, messageId);
    setExporting(key);
    setExportError(null);
    const request = {
      sessionId: session.session_id,
      messageId,
      scope,
      title: session.title,
      displayFields: [...displayFields],
    };
    try {
      const document = format === "word" ? await saveSessionWord(request) : await saveSessionMarkdown(request);
      if (document) showExported(key);
    } catch (failure) {
      setExportError(shownFailure(failure));
    } finally {
      setExporting(null);
    }
  };

  const toggleExpanded = (messageId: string) => {
    setExpanded((current) => {
      const next = new Set(current);
      if (next.has(messageId)) next.delete(messageId);
      else next.add(messageId);
      return next;
    });
  };

  const arriving = sessionMessagesOf(view);
  const card = (message: Message) => {
    const position = arriving ? placeholderPosition(message) : null;
    if (arriving && position !== null) {
      return (
        <ArrivingCard
          key={`at:${position}`}
          position={position}
          messages={arriving}
          displayFields={displayFields}
          render={shownCard}
        />
      );
    }
    return shownCard(message);
  };

  const shownCard = (message: Message) => (
    <MessageCard
      key={message.message_id}
      message={message}
      highlighted={message.message_id === highlightedMessageId}
      expanded={expanded.has(message.message_id)}
      showEvidence={showEvidence}
      onToggle={() => toggleExpanded(message.message_id)}
      exporting={exporting}
      exported={exported}
      desktop={desktop}
      onExport={(scope, format) => void startExport(scope, message.message_id, format)}
    />
  );

  const sessionExportLabel = (format: SingleExportFormat, labelKey: string) => {
    const key = exportKey("full_conversation", format);
    if (exporting === key) return t("export.saving");
    if (exported === key) return t("export.saved");
    return t(labelKey);
  };

  const total = observation.messages.length;
  const countText =
    shown.length === total
      ? t("library.messageCount", { count: total })
      : `${shown.length} / ${t("library.messageCount", { count: total })}`;
  const favoriteText = isFavorite ? t("library.removeFavorite") : t("library.addFavorite");
  // The button keeps the width of the longer label, so toggling never rewraps the header.
  const otherFavoriteText = isFavorite ? t("library.addFavorite") : t("library.removeFavorite");

  return (
    <article className="session-viewer" ref={viewerRoot}>
      <header className="viewer-header">
        <div className="viewer-title-row">
          <div className="viewer-title-group">
            <AgentIcon name={session.source_product.product_id} className="viewer-avatar" />
            <h2>{session.title ? session.title : t("library.unnamed")}</h2>
          </div>
          <div className="viewer-header-actions top">
            <ParseStatusBadge status={observation.parse_status} />
            <button
              type="button"
              className={isFavorite ? "favorite-button header active" : "favorite-button header"}
              aria-label={favoriteText}
              aria-pressed={isFavorite}
              disabled={!desktop || favoriteUpdating}
              onClick={onToggleFavorite}
            >
              <Icon name="star" />
              <span className="favorite-label" data-reserve={otherFavoriteText}>
                <span>{favoriteText}</span>
              </span>
            </button>
          </div>
        </div>
        <div className="viewer-meta-row">
          <div className="viewer-meta">
            <span className="viewer-source-tag">{session.source_product.display_name}</span>
            <span>{formatDate(session.updated_at)}</span>
            {session.working_directory ? (
              <span className="working-directory" title={session.working_directory}>
                {session.working_directory}
              </span>
            ) : null}
            <span className="message-count">{countText}</span>
          </div>
          <div className="viewer-header-actions export-actions">
            {onDisplayFieldsChange && (
              <DisplayFieldSelect selected={displayFields} onChange={onDisplayFieldsChange} view={view} />
            )}
            <button
              type="button"
              className="export-button"
              disabled={!desktop || exporting !== null}
              onClick={() => void startExport("full_conversation", null)}
            >
              {sessionExportLabel("markdown", "export.conversation")}
            </button>
            <button
              type="button"
              className="export-button"
              disabled={!desktop || exporting !== null}
              onClick={() => void startExport("full_conversation", null, "word")}
            >
              {sessionExportLabel("word", "export.conversationWord")}
            </button>
          </div>
        </div>
      </header>
      {exportError !== null && (
        <div className="viewer-export-error" role="alert">
          {shownErrorText(exportError)}
        </div>
      )}
      {observation.parse_status !== "complete" && (
        <div className="compat-warning">
          <Icon name="warning" />
          <span>{t("library.compatibilityWarning")}</span>
        </div>
      )}
      <div className="messages">
        {shown.length > WINDOWED_LIST_MIN ? (
          <WindowedMessages
            ref={windowedList}
            messages={shown}
            renderCard={card}
            keyOf={slotKey}
            keyAt={slotKeyAt}
            indexOf={indexOfMessage}
            jumpExpected={
              Boolean(highlightedMessageId) &&
              !(
                jumpAskedFor.current?.messageId === highlightedMessageId &&
                jumpAskedFor.current?.observation === observation
              )
            }
          />
        ) : (
          shown.map(card)
        )}
        {shown.length === 0 && (
          <div className="filtered-empty">
            <h2>{t("library.filteredEmptyTitle")}</h2>
            <p>{t("settings.displayFieldsEmptyHint")}</p>
          </div>
        )}
      </div>
      <footer className="viewer-footer">
        <Icon name="shield" />
        <span>
          {t("library.parsedBy", {
            adapter: observation.adapter_id,
            adapterVersion: observation.adapter_version,
            ruleVersion: observation.rule_version,
          })}
        </span>
      </footer>
    </article>
  );
}
