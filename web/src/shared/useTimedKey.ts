// A key that shows short feedback ("Copied", "Exported") and clears itself after a delay, unless a
// newer key replaced it meanwhile.
import { useCallback, useEffect, useRef, useState } from "react";

export const COPIED_FEEDBACK_MS = 1400;
export const EXPORTED_FEEDBACK_MS = 1600;

export function useTimedKey(durationMs: number): [string | null, (key: string) => void] {
  const [key, setKey] = useState<string | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const show = useCallback(
    (next: string) => {
      setKey(next);
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        setKey((current) => (current === next ? null : current));
      }, durationMs);
      timers.current.add(timer);
    },
    [durationMs],
  );

  return [key, show];
}
