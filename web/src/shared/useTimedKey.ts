// A key that shows short feedback ("Copied", "Exported") and clears itself after a delay, unless a
// newer key replaced it meanwhile.
import { useCallback, useEffect, useState } from "react";

export const COPIED_FEEDBACK_MS = 1400;
export const EXPORTED_FEEDBACK_MS = 1600;

interface Shown {
  key: string;
  /** Tells two showings of the same key apart, so that each gets its full time. */
  serial: number;
}

export function useTimedKey(durationMs: number): [string | null, (key: string) => void] {
  const [shown, setShown] = useState<Shown | null>(null);

  // The time counts from the first frame that draws the feedback, not from the call: after a
  // native dialog closes the page may not paint for a while, and a timer started at once could
  // clear the feedback before anyone saw it.
  useEffect(() => {
    if (shown === null) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setShown((current) => (current === shown ? null : current)), durationMs);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [shown, durationMs]);

  const show = useCallback((key: string) => {
    setShown((current) => ({ key, serial: (current?.serial ?? 0) + 1 }));
  }, []);

  return [shown?.key ?? null, show];
}
