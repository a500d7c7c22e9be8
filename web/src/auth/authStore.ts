/**
 * The page's mirror of the account session. The session lives on the
 * native side; this mirror never holds a token. It decides which of
 * several overlapping replies may change the screen: the session position
 * (generation, revision), the sign-out fence, the auth epoch and the
 * sign-in attempt number.
 */
import { useEffect, useSyncExternalStore } from 'react';
import { openUrl } from '../native/shell';
import { invoke, listen, listenNative, nativeCommand, nativeErrorMessage } from '../native/commands';
import { isObject, type AuthSnapshot, type AuthStatus, type AuthUser } from '../native/records';
import { breadcrumb } from '../observability/reporting';
import { notificationStore } from '../ui/notifications';
import { authRedirectUri, configuredAuthProtocol, expectedOAuthRedirectUri } from './config';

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

export const REFRESH_WINDOW_MS = 300_000;
export const HEARTBEAT_MS = 30_000;
export const LOGIN_LIMIT_MS = 300_000;
export const LOGIN_POLL_MS = 1000;
export const REFRESH_ATTEMPTS = 4;
export const REFRESH_RETRY_WAITS_MS = [2000, 4000, 8000];
export const FAILURE_PAUSE_BASE_MS = 30_000;
export const FAILURE_PAUSE_MAX_MS = 1_800_000;
export const FAILURE_STREAK_RESET_MS = 300_000;
export const DISK_FULL_PAUSE_MS = 60_000;
export const CALLBACK_READS = 4;
export const CALLBACK_READ_GAP_MS = 125;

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

export function getErrorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (isObject(error) && typeof error.message === 'string') return error.message;
  if (error === null || error === undefined) return '';
  return String(error);
}

const TERMINAL_REFRESH_TEXTS = [
  'invalid or expired token',
  're-authentication required',
  'no refresh token available',
  'no stored credentials',
  'user not found for token refresh',
  'device mismatch',
  'decryption failed',
  'stored credentials are invalid',
  'auth_refresh_revoked',
];

/** Whether a refresh failure means the user has to sign in again. */
export function isTerminalRefreshError(error: unknown): boolean {
  if (isObject(error) && 'recovery' in error) return error.recovery === 'reauthenticate';
  const message = getErrorMessage(error).toLowerCase();
  if (!message) return false;
  if (message.includes('auth_refresh_envelope_invalid') && /\bstatus (400|401)\b/.test(message)) return true;
  return TERMINAL_REFRESH_TEXTS.some((text) => message.includes(text));
}

export function isStorageFullError(error: unknown): boolean {
  if (isObject(error) && error.code === 'STORAGE_FULL') return true;
  const message = getErrorMessage(error).toLowerCase();
  return message.includes('storage_full') || message.includes('no space left on device');
}

export function requiresLocalResolution(error: unknown): boolean {
  return isObject(error) && error.recovery === 'resolve-locally';
}

export function isExpectedAuthCallbackUrl(url: string): boolean {
  try {
    const parsed = new URL(url);
    return parsed.protocol === `${configuredAuthProtocol}:` && parsed.host === 'auth' && parsed.pathname === '/callback';
  } catch {
    return false;
  }
}

const SIGNED_OUT: Partial<AuthState> = {
  status: 'unauthenticated',
  isAuthenticated: false,
  user: null,
  error: null,
  tokenExpiryMs: null,
  hasRefreshToken: false,
};

const errorState = (text: string): Partial<AuthState> => ({
  status: 'error',
  isAuthenticated: false,
  error: text,
  user: null,
  tokenExpiryMs: null,
  hasRefreshToken: false,
});

export interface AuthActions {
  initialize(): Promise<void>;
  checkSession(): Promise<boolean>;
  startLogin(): Promise<void>;
  logout(): Promise<void>;
  retryLogout(): Promise<void>;
  refreshTokens(): Promise<boolean>;
  handleAuthCallback(url: string): Promise<void>;
  applyAuthStateUpdate(snapshot: AuthSnapshot): boolean;
  dispose(): void;
}

/** Builds the actions of one window's mirror around `store`. */
export function createAuthRuntime(store: AuthStateStore): AuthActions {
  let lastGeneration = -1;
  let lastRevision = -1;
  let epoch = 0;
  let attemptCounter = 0;
  let activeAttempt: number | null = null;
  let handlingCallback: number | null = null;
  let fence: number | null = null;
  let refreshInFlight: { promise: Promise<boolean>; epoch: number } | null = null;
  let failures = 0;
  let streakStart: number | null = null;
  let pauseUntil = 0;
  let pauseEpoch = -1;
  let refreshOwner = false;
  const cleanups = new Set<() => void>();
  let disposed = false;
  let initGeneration = 0;
  let initInFlight: Promise<void> | null = null;
  let initFailed = false;
  let heartbeat: ReturnType<typeof setInterval> | null = null;
  let logoutInFlight: Promise<void> | null = null;
  let logoutToast: string | null = null;
  let unwatch: (() => void) | null = null;

  const state = () => store.getState();

  // Any change of who is signed in makes earlier replies stale.
  const installWatch = () => {
    if (unwatch) return;
    let seen = { authenticated: state().isAuthenticated, userId: state().user?.id ?? null };
    unwatch = store.subscribe(() => {
      const now = { authenticated: state().isAuthenticated, userId: state().user?.id ?? null };
      if (now.authenticated !== seen.authenticated || now.userId !== seen.userId) epoch += 1;
      seen = now;
    });
  };
  installWatch();

  /** A wait that ends at once when the runtime is cleaned up. */
  const sleep = (ms: number) =>
    new Promise<void>((resolve) => {
      const done = () => {
        clearTimeout(timer);
        cleanups.delete(done);
        resolve();
      };
      const timer = setTimeout(done, ms);
      cleanups.add(done);
    });

  const runCleanups = () => {
    for (const cleanup of [...cleanups]) {
      try {
        cleanup();
      } catch (error) {
        console.error('Auth clean-up failed:', error);
      }
    }
    cleanups.clear();
  };

  const clearLogoutFailure = () => {
    if (logoutToast) notificationStore.removeNotification(logoutToast);
    logoutToast = null;
    if (state().logoutError !== null) store.setState({ logoutError: null });
  };

  const endAttempt = () => {
    activeAttempt = null;
  };

  const needsRefresh = () => {
    const { hasRefreshToken, tokenExpiryMs } = state();
    return hasRefreshToken && tokenExpiryMs !== null && tokenExpiryMs - Date.now() < REFRESH_WINDOW_MS;
  };

  const stopTokenRefreshHeartbeat = () => {
    if (heartbeat !== null) clearInterval(heartbeat);
    heartbeat = null;
    pauseUntil = 0;
    pauseEpoch = -1;
    failures = 0;
    streakStart = null;
  };

  const startTokenRefreshHeartbeat = () => {
    if (!refreshOwner || heartbeat !== null) return;
    heartbeat = setInterval(() => {
      if (needsRefresh()) void actions.refreshTokens();
    }, HEARTBEAT_MS);
  };

  const applyAuthStateUpdate = (snapshot: AuthSnapshot): boolean => {
    const { sessionGeneration: generation, stateRevision: revision } = snapshot;
    let newer = false;
    if (typeof generation === 'number' && typeof revision === 'number') {
      if (generation < lastGeneration || (generation === lastGeneration && revision < lastRevision)) return false;
      newer = generation > lastGeneration || revision > lastRevision;
      lastGeneration = generation;
      lastRevision = revision;
    }
    if (fence !== null && snapshot.isAuthenticated) {
      if (generation <= fence) return false;
      fence = null;
    }
    if (fence !== null && snapshot.status === 'unauthenticated') fence = Math.max(fence, generation);
    if (newer) epoch += 1;
    store.setState({
      status: snapshot.status,
      isAuthenticated: snapshot.isAuthenticated,
      user: snapshot.user,
      error: snapshot.error,
      tokenExpiryMs: snapshot.tokenExpiryMs,
      hasRefreshToken: snapshot.hasRefreshToken,
    });
    if (snapshot.isAuthenticated) {
      endAttempt();
      failures = 0;
      streakStart = null;
    }
    if (snapshot.isAuthenticated && snapshot.hasRefreshToken && snapshot.tokenExpiryMs !== null)
      startTokenRefreshHeartbeat();
    else stopTokenRefreshHeartbeat();
    return true;
  };

  const setupFocusRefreshGuard = () => {
    if (!refreshOwner) return;
    const check = () => {
      if (document.visibilityState === 'visible' && needsRefresh()) void actions.refreshTokens();
    };
    document.addEventListener('visibilitychange', check);
    window.addEventListener('focus', check);
    cleanups.add(() => {
      document.removeEventListener('visibilitychange', check);
      window.removeEventListener('focus', check);
    });
  };

  const readBackendAuthStateWithRetry = async (): Promise<AuthSnapshot | null> => {
    let reply: AuthSnapshot | null = null;
    for (let read = 1; read <= CALLBACK_READS; read++) {
      try {
        reply = await nativeCommand('get_auth_state');
      } catch {
        return null;
      }
      if (reply.isAuthenticated || read === CALLBACK_READS) return reply;
      await sleep(CALLBACK_READ_GAP_MS);
    }
    return reply;
  };

  const pollLogin = async (attempt: number, deadline: number) => {
    let iteration = 0;
    while (Date.now() < deadline) {
      await sleep(Math.min(LOGIN_POLL_MS, deadline - Date.now()));
      if (disposed || attemptCounter !== attempt || activeAttempt !== attempt || state().isAuthenticated) return;
      iteration += 1;
      try {
        const snapshot = await nativeCommand('get_auth_state');
        if (attemptCounter !== attempt || activeAttempt !== attempt) return;
        if (snapshot.isAuthenticated) {
          console.info('[AUTH] Auth poll detected successful login');
          applyAuthStateUpdate(snapshot);
          return;
        }
      } catch (error) {
        breadcrumb('auth', 'login_poll.invoke_failed', { iteration, error: getErrorMessage(error) }, 'warning');
      }
    }
    if (!disposed && attemptCounter === attempt && activeAttempt === attempt && !state().isAuthenticated) {
      attemptCounter += 1;
      endAttempt();
      store.setState(errorState(TEXTS.signInTimedOut));
    }
  };

  const finalRefreshFailure = (error: unknown): boolean => {
    console.error('Token refresh failed:', error);
    if (isTerminalRefreshError(error)) {
      stopTokenRefreshHeartbeat();
      store.setState({
        status: 'session_expired',
        isAuthenticated: false,
        user: null,
        error: TEXTS.sessionExpired,
        tokenExpiryMs: null,
        hasRefreshToken: false,
      });
    } else if (isStorageFullError(error)) {
      pauseUntil = Date.now() + DISK_FULL_PAUSE_MS;
      pauseEpoch = epoch;
      store.setState({ error: TEXTS.diskFull });
    } else if (requiresLocalResolution(error)) {
      store.setState({ error: getErrorMessage(error) });
    } else {
      const now = Date.now();
      failures += 1;
      if (streakStart === null) streakStart = now;
      const pause = Math.min(FAILURE_PAUSE_BASE_MS * 2 ** Math.min(failures, 6), FAILURE_PAUSE_MAX_MS);
      pauseUntil = now + pause;
      pauseEpoch = epoch;
      if (now - streakStart > FAILURE_STREAK_RESET_MS) {
        failures = 0;
        streakStart = null;
      }
    }
    return false;
  };

  const actions: AuthActions = {
    applyAuthStateUpdate,

    initialize() {
      if (state().initialized && !initFailed && !disposed) return Promise.resolve();
      if (initInFlight) return initInFlight;
      disposed = false;
      installWatch();
      const generation = ++initGeneration;
      const current = () => !disposed && generation === initGeneration;
      const run = async () => {
        try {
          await invoke('init_auth');
          if (!current()) return;
          let labelFailed = false;
          let label = '';
          try {
            label = await invoke<string>('get_window_label');
          } catch (error) {
            console.error('Failed to resolve window label in auth store:', error);
            labelFailed = true;
          }
          if (!current()) return;
          refreshOwner = labelFailed || label === 'main' || label === 'dashboard';
          const dashboard = labelFailed || label === 'dashboard';
          const keep = async (registration: Promise<() => Promise<void>>) => {
            const unlisten = await registration;
            const cleanup = () => void unlisten().catch(() => undefined);
            if (!current()) cleanup();
            else cleanups.add(cleanup);
          };
          await keep(listenNative('auth-state-changed', (snapshot) => void applyAuthStateUpdate(snapshot)));
          if (!current()) return;
          await keep(
            listen<unknown>('deep-link://open', ({ payload }) => {
              if (dashboard && typeof payload === 'string' && isExpectedAuthCallbackUrl(payload))
                void actions.handleAuthCallback(payload);
            }),
          );
          if (!current()) return;
          setupFocusRefreshGuard();
          await actions.checkSession();
          if (!current()) return;
          initFailed = false;
          store.setState({ initialized: true });
        } catch (error) {
          if (!current()) return;
          initFailed = true;
          runCleanups();
          console.error('Failed to initialize auth:', error);
          store.setState({ ...errorState(getErrorMessage(error) || TEXTS.initializeFailed), initialized: true });
        }
      };
      const promise = run().finally(() => {
        if (initInFlight === promise) initInFlight = null;
      });
      initInFlight = promise;
      return promise;
    },

    async checkSession() {
      const myEpoch = epoch;
      if (!state().isAuthenticated) store.setState({ status: 'loading' });
      try {
        const snapshot = await nativeCommand('check_session');
        if (epoch === myEpoch) applyAuthStateUpdate(snapshot);
      } catch (error) {
        if (epoch === myEpoch) {
          console.error('Session check failed:', error);
          const { isAuthenticated, hasRefreshToken } = state();
          if (!isTerminalRefreshError(error) && (isAuthenticated || hasRefreshToken))
            store.setState({ error: getErrorMessage(error) || TEXTS.temporarilyUnavailable });
          else store.setState(SIGNED_OUT);
        }
      }
      return state().isAuthenticated;
    },

    async startLogin() {
      if (initFailed) {
        await actions.initialize();
        if (initFailed || state().isAuthenticated) return;
      }
      const attempt = ++attemptCounter;
      activeAttempt = attempt;
      const myEpoch = ++epoch;
      const deadline = Date.now() + LOGIN_LIMIT_MS;
      clearLogoutFailure();
      store.setState({ status: 'loading', error: null });
      const current = () => attemptCounter === attempt && epoch === myEpoch && !disposed;
      try {
        const url = await invoke<string>('start_web_login', { redirectUri: authRedirectUri });
        if (!current()) return;
        // The URL carries the sign-in state: it goes to the browser and nowhere else.
        await openUrl(url);
        if (!current()) return;
      } catch (error) {
        if (!current()) return;
        endAttempt();
        attemptCounter += 1;
        store.setState(errorState(getErrorMessage(error) || TEXTS.loginFailed));
        throw error;
      }
      void pollLogin(attempt, deadline);
    },

    async handleAuthCallback(url: string) {
      const attempt = activeAttempt;
      if (!isExpectedAuthCallbackUrl(url) || state().isAuthenticated || attempt === null) return;
      if (handlingCallback === attempt) return;
      handlingCallback = attempt;
      const unchanged = () => !disposed && activeAttempt === attempt && attemptCounter === attempt;
      try {
        let params: URLSearchParams;
        try {
          params = new URL(url).searchParams;
        } catch {
          store.setState(errorState(TEXTS.callbackParameters));
          return;
        }
        const code = params.get('code');
        const desktopCode = params.get('desktopCode');
        const stateParam = params.get('state');
        const oauthState = params.get('oauthState');
        const redirectUri = params.get('redirectUri');
        const refusal = !code && !desktopCode
          ? TEXTS.missingCode
          : !stateParam
            ? TEXTS.missingState
            : code && !oauthState
              ? TEXTS.missingOAuthState
              : code && redirectUri !== expectedOAuthRedirectUri
                ? TEXTS.wrongRedirect
                : null;
        if (refusal) {
          store.setState(errorState(refusal));
          return;
        }
        try {
          const snapshot = await nativeCommand('handle_auth_callback', {
            code: code || null,
            desktopCode: desktopCode || null,
            state: stateParam,
            oauthState: oauthState || null,
            redirectUri: redirectUri || null,
          });
          if (unchanged()) applyAuthStateUpdate(snapshot);
        } catch (error) {
          if (!unchanged() || state().isAuthenticated) return;
          const reply = await readBackendAuthStateWithRetry();
          if (reply) {
            applyAuthStateUpdate(reply);
            if (reply.isAuthenticated) return;
          }
          if (!unchanged() || state().isAuthenticated) return;
          if (getErrorMessage(error).includes('No pending auth flow')) return;
          store.setState(errorState(getErrorMessage(error) || TEXTS.callbackFailed));
        }
      } finally {
        if (handlingCallback === attempt) handlingCallback = null;
      }
    },

    logout() {
      if (logoutInFlight) return logoutInFlight;
      endAttempt();
      epoch += 1;
      fence = Math.max(0, lastGeneration, fence ?? 0);
      stopTokenRefreshHeartbeat();
      store.setState(SIGNED_OUT);
      const attemptAtStart = attemptCounter;
      const run = async () => {
        try {
          await invoke('logout');
          if (attemptCounter === attemptAtStart) clearLogoutFailure();
        } catch (error) {
          console.error('Logout failed:', error);
          // A sign-in begun meanwhile supersedes this sign-out's failure.
          if (attemptCounter !== attemptAtStart || disposed) return;
          const message = nativeErrorMessage(error);
          if (logoutToast) notificationStore.removeNotification(logoutToast);
          logoutToast = notificationStore.addNotification('error', TEXTS.signOutUnfinished + message, 0);
          store.setState({ logoutError: message });
        }
      };
      const promise = run().finally(() => {
        if (logoutInFlight === promise) logoutInFlight = null;
      });
      logoutInFlight = promise;
      return promise;
    },

    retryLogout() {
      return actions.logout();
    },

    refreshTokens() {
      if (refreshInFlight && refreshInFlight.epoch === epoch) return refreshInFlight.promise;
      if (pauseEpoch === epoch && Date.now() < pauseUntil) return Promise.resolve(false);
      const myEpoch = epoch;
      const run = async (): Promise<boolean> => {
        for (let attempt = 1; ; attempt++) {
          try {
            const snapshot = await nativeCommand('refresh_tokens');
            if (epoch !== myEpoch) return state().isAuthenticated;
            failures = 0;
            streakStart = null;
            applyAuthStateUpdate(snapshot);
            return state().isAuthenticated;
          } catch (error) {
            if (epoch !== myEpoch) return state().isAuthenticated;
            const final =
              attempt >= REFRESH_ATTEMPTS ||
              isTerminalRefreshError(error) ||
              isStorageFullError(error) ||
              requiresLocalResolution(error);
            if (final) return finalRefreshFailure(error);
            const wait = REFRESH_RETRY_WAITS_MS[attempt - 1];
            console.warn(`Token refresh attempt ${attempt} failed, retrying in ${wait}ms...`);
            await sleep(wait);
            if (epoch !== myEpoch) return state().isAuthenticated;
          }
        }
      };
      const promise = run().finally(() => {
        if (refreshInFlight?.promise === promise) refreshInFlight = null;
      });
      refreshInFlight = { promise, epoch: myEpoch };
      return promise;
    },

    dispose() {
      disposed = true;
      initGeneration += 1;
      epoch += 1;
      attemptCounter += 1;
      endAttempt();
      stopTokenRefreshHeartbeat();
      runCleanups();
      initInFlight = null;
      refreshInFlight = null;
      logoutInFlight = null;
      unwatch?.();
      unwatch = null;
      store.setState({ initialized: false });
    },
  };
  return actions;
}

export const authStore = new AuthStateStore();
export const authActions = createAuthRuntime(authStore);

export function useAuthState(): AuthState {
  return useSyncExternalStore(authStore.subscribe, authStore.getState);
}

export function useAuth() {
  const state = useAuthState();
  useEffect(() => {
    if (!authStore.getState().initialized) void authActions.initialize();
  }, []);
  return {
    status: state.status,
    user: state.user,
    isAuthenticated: state.isAuthenticated,
    error: state.error,
    isLoading: state.status === 'loading',
    isSessionExpired: state.status === 'session_expired',
    initialized: state.initialized,
    logoutError: state.logoutError,
    startLogin: authActions.startLogin,
    logout: authActions.logout,
    retryLogout: authActions.retryLogout,
    refreshTokens: authActions.refreshTokens,
    checkSession: authActions.checkSession,
  };
}

export function useIsAuthenticated(): boolean {
  const state = useAuthState();
  useEffect(() => {
    if (!authStore.getState().initialized) void authActions.initialize();
  }, []);
  return state.initialized ? state.isAuthenticated : false;
}
