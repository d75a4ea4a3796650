// What the store found by itself: the check of both databases that runs in the background after
// every start (an index found damaged and made anew, a damaged database of favourites and
// settings) and a page move of the index that failed at the opening. Asked for once at start and
// again every POLL_INTERVAL_MS while the check runs; the program hands out each notice once.
import { useEffect } from "react";
import { BackendClient } from "../shared/backend";
import { isDesktopShell } from "../shared/shell";
import type { StructuredError } from "../shared/types";
import { INDEX_DAMAGED_CODE, POLL_INTERVAL_MS } from "./useProcessingRuns";

export interface StoreNoticeInputs {
  /** Shows a notice (or the failure to ask for them) in the window's banner. Stable. */
  onNotice: (notice: unknown) => void;
  /** The index was set aside and a new, empty one made. Stable. */
  onIndexReplaced: () => void;
}

// The banner keeps the last notice shown: the one that matters most comes last.
const RANK: Record<string, number> = { [INDEX_DAMAGED_CODE]: 2, "storage.state_database_damaged": 1 };
const rank = (notice: StructuredError) => RANK[notice.code] ?? 0;

export function useStoreNotices({ onNotice, onIndexReplaced }: StoreNoticeInputs) {
  useEffect(() => {
    if (!isDesktopShell()) return;
    let stopped = false;
    let asking = false;
    const ask = () => {
      if (asking) return;
      asking = true;
      BackendClient.takeStoreNotices()
        .then((taken) => {
          if (stopped) return;
          const notices = [...taken.notices].sort((a, b) => rank(a) - rank(b));
          if (notices.some((notice) => notice.code === INDEX_DAMAGED_CODE)) onIndexReplaced();
          for (const notice of notices) onNotice(notice);
          if (!taken.checking) stop();
        })
        .catch((failure) => {
          if (!stopped) onNotice(failure);
          stop();
        })
        .finally(() => {
          asking = false;
        });
    };
    const timer = setInterval(ask, POLL_INTERVAL_MS);
    const stop = () => {
      stopped = true;
      clearInterval(timer);
    };
    ask();
    return stop;
  }, [onNotice, onIndexReplaced]);
}
