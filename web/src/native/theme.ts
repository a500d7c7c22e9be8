/** The other window's theme choice, relayed by the native side. */
import { listen, type UnlistenFn } from './bridge';

export const onThemeChanged = (handler: (payload: unknown) => void): Promise<UnlistenFn> =>
  listen<unknown>('theme-changed', ({ payload }) => handler(payload));
