/**
 * The busy guard of a control that starts one asynchronous action at a
 * time. A second start while one runs is refused at once, even two clicks
 * within one frame, before the disabled control has been drawn.
 */
import { useCallback, useRef, useState } from 'react';

export interface ExclusiveAction {
  busy: boolean;
  /**
   * Runs `action` unless one is running. Answers true when it ran and
   * succeeded, false when it was refused or failed (`onError` hears the
   * failure; without it the failure is dropped).
   */
  run(action: () => Promise<unknown>, onError?: (error: unknown) => void): Promise<boolean>;
}

export function useExclusiveAction(): ExclusiveAction {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const run = useCallback(async (action: () => Promise<unknown>, onError?: (error: unknown) => void) => {
    if (running.current) return false;
    running.current = true;
    setBusy(true);
    try {
      await action();
      return true;
    } catch (error) {
      onError?.(error);
      return false;
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return { busy, run };
}
