// Favourite changes from the library, the viewer and the search view: shown at once, one change
// per session at a time, and corrected by a reload of the library afterwards.
import { useRef, useState } from "react";
import { BackendClient } from "../shared/backend";
import { isDesktopShell } from "../shared/shell";

export interface FavoriteInputs {
  favoritesView: boolean;
  /** The optimistic change of the library page and the favourite count. */
  showFavoriteChange: (sessionId: string, isFavorite: boolean, inFavorites: boolean) => void;
  reloadLibrary: (offset?: number) => Promise<void>;
  /** The session open in the viewer and its favourite flag. */
  openSessionId: string | null;
  openIsFavorite: boolean;
  setOpenIsFavorite: (isFavorite: boolean) => void;
  clearOpenSession: () => void;
  onError: (failure: unknown) => void;
}

export function useFavorites(inputs: FavoriteInputs) {
  const { favoritesView, showFavoriteChange, reloadLibrary, openSessionId, openIsFavorite, setOpenIsFavorite } =
    inputs;
  const { clearOpenSession, onError } = inputs;
  const [favoriteUpdates, setFavoriteUpdates] = useState<ReadonlySet<string>>(() => new Set());
  const favoriteInFlight = useRef(new Set<string>());

  const publishFavoriteUpdates = () => setFavoriteUpdates(new Set(favoriteInFlight.current));

  /** Resolves true when the change was stored, false when it was refused or not started. */
  const toggleFavorite = async (sessionId: string, isFavorite: boolean): Promise<boolean> => {
    if (!isDesktopShell() || favoriteInFlight.current.has(sessionId)) return false;
    favoriteInFlight.current.add(sessionId);
    publishFavoriteUpdates();
    const isOpen = openSessionId === sessionId;
    const previousOpenFavorite = openIsFavorite;
    const inFavorites = favoritesView;
    showFavoriteChange(sessionId, isFavorite, inFavorites);
    if (isOpen) setOpenIsFavorite(isFavorite);
    try {
      try {
        await BackendClient.setSessionFavorite(sessionId, isFavorite);
      } catch (failure) {
        if (isOpen) setOpenIsFavorite(previousOpenFavorite);
        onError(failure);
        await reloadLibrary(0).catch(onError);
        return false;
      }
      if (inFavorites && !isFavorite && isOpen) clearOpenSession();
      // The change is stored: a reload that fails leaves the lists behind, not the change undone.
      await reloadLibrary(0).catch(onError);
      return true;
    } finally {
      favoriteInFlight.current.delete(sessionId);
      publishFavoriteUpdates();
    }
  };

  return { favoriteUpdates, toggleFavorite };
}
