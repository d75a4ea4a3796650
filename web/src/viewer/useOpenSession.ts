// The session open in the viewer, shared by the library and the favourites view: opening one (only
// the latest open applies its answers), closing it, its favourite flag, and the reason it cannot
// be shown when the open failed or the session has left the library.
import { useCallback, useEffect, useRef, useState } from "react";
import { BackendClient } from "../shared/backend";
import { sessionNotFound, shownFailure, type ShownError } from "../shared/errors";
import { isDesktopShell } from "../shared/shell";
import type { SessionSummary, SessionView } from "../shared/types";
import { openSessionView } from "./sessionMessages";

export interface OpenSessionInputs {
  /** The rows of the library page shown, for the favourite flag before the backend answers. */
  rows: readonly SessionSummary[];
  favoritesView: boolean;
  /** Counts the scans that have finished; each new value checks that the open session still exists. */
  scanGeneration: number;
  /** Called after a successful open started outside the favourites view. */
  onOpenedInLibrary: () => void;
  clearError: () => void;
}

/**
 * After each finished scan, asks whether the session shown is still in the library; a null answer
 * means it is gone, and `onGone` runs if that same view is still shown. Any other answer, or a
 * failure to read it again, leaves the viewer as it is.
 */
export function useSessionPresence(open: SessionView | null, scanGeneration: number, onGone: () => void) {
  const latest = useRef({ open, onGone });
  latest.current = { open, onGone };
  useEffect(() => {
    const shown = latest.current.open;
    if (scanGeneration === 0 || !shown || !isDesktopShell()) return;
    // Asked with no messages: only whether the session is still there.
    BackendClient.openSessionView(shown.session.session_id, 0).then(
      (view) => {
        if (view === null && latest.current.open === shown) latest.current.onGone();
      },
      () => undefined,
    );
  }, [scanGeneration]);
}

export function useOpenSession({ rows, favoritesView, scanGeneration, onOpenedInLibrary, clearError }: OpenSessionInputs) {
  const [selected, setSelected] = useState<SessionView | null>(null);
  const [selectedSessionId, setSelectedSessionId] = useState<string | null>(null);
  const [selectedMessageId, setSelectedMessageId] = useState<string | null>(null);
  const [selectedIsFavorite, setSelectedIsFavorite] = useState(false);
  const [viewerLoading, setViewerLoading] = useState(false);
  const [openError, setOpenError] = useState<ShownError | null>(null);
  const viewerSequence = useRef(0);

  /** Empties the viewer without touching an open request under way. */
  const clearOpenSession = useCallback(() => {
    setSelected(null);
    setSelectedSessionId(null);
    setSelectedMessageId(null);
    setOpenError(null);
  }, []);

  const closeViewer = useCallback(() => {
    viewerSequence.current += 1;
    clearOpenSession();
    setViewerLoading(false);
  }, [clearOpenSession]);

  /** The viewer shows why the session cannot be shown instead of a copy whose actions would fail. */
  const showCannotOpen = useCallback((error: ShownError) => {
    setSelected(null);
    setOpenError(error);
  }, []);

  useSessionPresence(selected, scanGeneration, () => showCannotOpen(sessionNotFound));

  const openSession = async (sessionId: string, messageId: string | null = null): Promise<void> => {
    const sequence = ++viewerSequence.current;
    const isCurrent = () => sequence === viewerSequence.current;
    const startedInFavorites = favoritesView;
    clearError();
    setOpenError(null);
    setSelectedSessionId(sessionId);
    setSelectedMessageId(messageId);
    const row = rows.find((item) => item.session_id === sessionId);
    if (row) setSelectedIsFavorite(row.is_favorite);
    setViewerLoading(true);
    try {
      const [sessionView, favorite] = await Promise.all([
        openSessionView(sessionId, messageId),
        isDesktopShell() ? BackendClient.isSessionFavorite(sessionId) : Promise.resolve(row?.is_favorite ?? false),
      ]);
      if (!isCurrent()) return;
      if (sessionView === null) showCannotOpen(sessionNotFound);
      else setSelected(sessionView);
      setSelectedIsFavorite(favorite);
      if (!startedInFavorites) onOpenedInLibrary();
    } catch (failure) {
      if (isCurrent()) showCannotOpen(shownFailure(failure));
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
    openError,
    openSession,
    closeViewer,
    clearOpenSession,
  };
}

export type OpenSessionState = ReturnType<typeof useOpenSession>;
