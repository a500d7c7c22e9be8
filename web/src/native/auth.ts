/**
 * The account session's commands and events. The session and its tokens
 * live on the native side; every reply that carries the session is a
 * checked `AuthSnapshot`.
 */
import { invoke, listen, type UnlistenFn } from './bridge';
import { listenNative, nativeCommand } from './commands';
import type { AuthSnapshot } from './records';

export interface AuthCallbackParameters {
  code: string | null;
  desktopCode: string | null;
  state: string;
  oauthState: string | null;
  redirectUri: string | null;
}

export const authCommands = {
  initialize: () => invoke<void>('init_auth'),
  readState: (): Promise<AuthSnapshot> => nativeCommand('get_auth_state'),
  checkSession: (): Promise<AuthSnapshot> => nativeCommand('check_session'),
  refreshTokens: (): Promise<AuthSnapshot> => nativeCommand('refresh_tokens'),
  /** Answers the browser URL that carries the sign-in state; it goes to the browser and nowhere else. */
  startWebLogin: (redirectUri: string) => invoke<string>('start_web_login', { redirectUri }),
  handleCallback: (parameters: AuthCallbackParameters): Promise<AuthSnapshot> =>
    nativeCommand('handle_auth_callback', { ...parameters }),
  logout: () => invoke<void>('logout'),
};

export const onAuthStateChanged = (handler: (snapshot: AuthSnapshot) => void): Promise<UnlistenFn> =>
  listenNative('auth-state-changed', handler);

/** Every deep link the native side forwards to the page. */
export const onDeepLink = (handler: (url: unknown) => void): Promise<UnlistenFn> =>
  listen<unknown>('deep-link://open', ({ payload }) => handler(payload));
