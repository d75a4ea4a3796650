// The session open in the viewer, shared by the library and the favourites view: opening one (only
// the latest open applies its answers), closing it, and its favourite flag.
import { useCallback, useRef, useState } from "react";
import { BackendClient } from "../shared/backend";
import { isDesktopShell } from "../shared/shell";
import type { SessionSummary, SessionView } from "../shared/types";

export interface OpenSessionInputs {
  /** The rows of the library page shown, for the favourite flag before the backend answers. */
  rows: readonly SessionSummary[];
  favoritesView: boolean;
  /** Called after a successful open started outside the favourites view. */
  onOpenedInLibrary: () => void;
  onError: (failure: unknown) => void;
  clearError: () => void;
}

export function useOpenSession({ rows, favoritesView, onOpenedInLibrary, onError, clearError }: OpenSessionInputs) {
  const [selected, setSelected] = useState<SessionView | null>(null);
  const [selectedSessionId, setSelectedSessionId] = useState<string | null>(null);
  const [selectedMessageId, setSelectedMessageId] = useState<string | null>(null);
  const [selectedIsFavorite, setSelectedIsFavorite] = useState(false);
  const [viewerLoading, setViewerLoading] = useState(false);
  const viewerSequence = useRef(0);

  /** Empties the viewer without touching an open request under way. */
  const clearOpenSession = useCallback(() => {
    setSelected(null);
    setSelectedSessionId(null);
    setSelectedMessageId(null);
  }, []);

  const closeViewer = useCallback(() => {
    viewerSequence.current += 1;
    clearOpenSession();
    setViewerLoading(false);
  }, [clearOpenSession]);

  const openSession = async (sessionId: string, messageId: string | null = null): Promise<void> => {
    const sequence = ++viewerSequence.current;
    const isCurrent = () => sequence === viewerSequence.current;
    const startedInFavorites = favoritesView;
    clearError();
    setSelectedSessionId(sessionId);
    setSelectedMessageId(messageId);
    const row = rows.find((item) => item.session_id === sessionId);
    if (row) setSelectedIsFavorite(row.is_favorite);
    setViewerLoading(true);
    try {
      const [sessionView, favorite] = await Promise.all([
        BackendClient.getSessionView(sessionId),
        isDesktopShell() ? BackendClient.isSessionFavorite(sessionId) : Promise.resolve(row?.is_favorite ?? false),
      ]);
      if (!isCurrent()) return;
      setSelected(sessionView);
      setSelectedIsFavorite(favorite);
      if (!startedInFavorites) onOpenedInLibrary();
    } catch (failure) {
      if (isCurrent()) onError(failure);
    } finally {
      if (isCurrent()) setViewerLoading(false);
    }
  };

  return {
    selected,
    selectedSessionId,
    selectedMessageId,
    selectedIsFavorite,
    setSelectedIsFavorite,
    viewerLoading,
    openSession,
    closeViewer,
    clearOpenSession,
  };
}

export type OpenSessionState = ReturnType<typeof useOpenSession>;
