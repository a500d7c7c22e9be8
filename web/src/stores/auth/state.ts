/**
 * The page's mirror of the account session: its state record, the small
 * observable that holds it, and the texts the account screens show. The
 * session lives on the native side; this mirror never holds a token.
 */
import type { AuthStatus, AuthUser } from '../../native/records';

export interface AuthState {
  status: AuthStatus;
  user: AuthUser | null;
  isAuthenticated: boolean;
  hasRefreshToken: boolean;
  tokenExpiryMs: number | null;
  error: string | null;
  initialized: boolean;
  /** Why the last sign-out did not finish on the native side, until a retry succeeds or a sign-in starts. */
  logoutError: string | null;
}

export const INITIAL_AUTH_STATE: AuthState = {
  status: 'idle',
  user: null,
  isAuthenticated: false,
  hasRefreshToken: false,
  tokenExpiryMs: null,
  error: null,
  initialized: false,
  logoutError: null,
};

export const TEXTS = {
  initializeFailed: 'Failed to initialize authentication',
  temporarilyUnavailable: 'Authentication is temporarily unavailable.',
  signInTimedOut: 'Sign-in timed out. Please try signing in again.',
  loginFailed: 'Login failed',
  callbackParameters: 'Authentication failed. Please try signing in again.',
  missingCode: 'Invalid auth callback - missing code or desktopCode',
  missingState: 'Invalid auth callback - missing state parameter',
  missingOAuthState: 'Invalid auth callback - missing oauthState parameter',
  wrongRedirect: 'Invalid auth callback. Please restart the login flow.',
  callbackFailed: 'Authentication callback failed',
  sessionExpired: 'Session expired. Please sign in again.',
  diskFull: 'Your disk is full. Free up space to keep Quillory signed in.',
  signOutUnfinished: 'Sign-out did not finish: ',
} as const;

/** A small observable holding the mirror's state. */
export class AuthStateStore {
  private state: AuthState = INITIAL_AUTH_STATE;
  private readonly listeners = new Set<() => void>();
  getState = (): AuthState => this.state;
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };
  setState(patch: Partial<AuthState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}

export const SIGNED_OUT: Partial<AuthState> = {
  status: 'unauthenticated',
  isAuthenticated: false,
  user: null,
  error: null,
  tokenExpiryMs: null,
  hasRefreshToken: false,
};

export const errorState = (text: string): Partial<AuthState> => ({
  status: 'error',
  isAuthenticated: false,
  error: text,
  user: null,
  tokenExpiryMs: null,
  hasRefreshToken: false,
});
