/**
 * Whether this version may still talk to the maker's services: read when
 * the dashboard starts and every 30 s. The last answer is kept; a failed
 * read counts as no answer, so the gate never closes on a read error.
 */
import { useEffect, useState } from 'react';
import { readAppUpdateState, type AppUpdateState } from '../native/app';

export const UPDATE_POLL_MS = 30_000;

export function updateRequiredText(state: AppUpdateState): string {
  const minimum = state.minVersion ? `v${state.minVersion}` : 'a newer version';
  return `Quillory v${state.currentVersion} can't connect reliably. Update to ${minimum} or newer to keep shipping.`;
}

export function useAppUpdateState(): AppUpdateState | null {
  const [state, setState] = useState<AppUpdateState | null>(null);
  useEffect(() => {
    let active = true;
    const read = () =>
      readAppUpdateState().then(
        (answer) => active && setState(answer),
        () => undefined,
      );
    void read();
    const timer = setInterval(read, UPDATE_POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, []);
  return state;
}
