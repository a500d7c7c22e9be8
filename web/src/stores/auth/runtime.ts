/**
 * One window's account runtime: it starts the mirror (listeners, the
 * first session check), applies native snapshots under the ordering
 * rules, and ties the sign-in, the token upkeep and the sign-out together.
 * Each of those jobs lives in its own module; this one only wires them.
 */
import { nativeErrorMessage } from '../../native/commands';
import { windowLabel } from '../../native/app';
import { authCommands, onAuthStateChanged, onDeepLink } from '../../native/auth';
import type { UnlistenFn } from '../../native/bridge';
import type { AuthSnapshot } from '../../native/records';
import { isTerminalRefreshError } from './errors';
import { Lifetime } from './lifetime';
import { SessionOrder } from './ordering';
import { TokenRefresher } from './refresh';
import { BrowserSignIn, isExpectedAuthCallbackUrl } from './signIn';
import { SignOut } from './signOut';
import { errorState, SIGNED_OUT, TEXTS, type AuthStateStore } from './state';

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
  const order = new SessionOrder();
  const lifetime = new Lifetime();
  let unwatch: (() => void) | null = order.watch(store);
  const state = () => store.getState();

  const applyAuthStateUpdate = (snapshot: AuthSnapshot): boolean => {
    if (!order.admit(snapshot)) return false;
    store.setState({
      status: snapshot.status,
      isAuthenticated: snapshot.isAuthenticated,
      user: snapshot.user,
      error: snapshot.error,
      tokenExpiryMs: snapshot.tokenExpiryMs,
      hasRefreshToken: snapshot.hasRefreshToken,
    });
    if (snapshot.isAuthenticated) {
      signIn.attempts.end();
      refresher.backoff.succeeded();
    }
    if (snapshot.isAuthenticated && snapshot.hasRefreshToken && snapshot.tokenExpiryMs !== null) refresher.startHeartbeat();
    else refresher.stopHeartbeat();
    return true;
  };

  const deps = { store, order, lifetime, apply: applyAuthStateUpdate };
  const refresher = new TokenRefresher(deps);
  const signIn = new BrowserSignIn(deps);
  const signOut = new SignOut({ store, attempts: signIn.attempts, lifetime });

  let initGeneration = 0;
  let initInFlight: Promise<void> | null = null;
  let initFailed = false;

  const initialize = (): Promise<void> => {
    if (state().initialized && !initFailed && !lifetime.disposed) return Promise.resolve();
    if (initInFlight) return initInFlight;
    lifetime.disposed = false;
    unwatch ??= order.watch(store);
    const generation = ++initGeneration;
    const current = () => !lifetime.disposed && generation === initGeneration;
    const keep = async (registration: Promise<UnlistenFn>) => {
      const unlisten = await registration;
      const cleanup = () => void unlisten().catch(() => undefined);
      if (!current()) cleanup();
      else lifetime.add(cleanup);
    };
    const run = async () => {
      try {
        await authCommands.initialize();
        if (!current()) return;
        let labelFailed = false;
        let label = '';
        try {
          label = await windowLabel();
        } catch (error) {
          console.error('Failed to resolve window label in auth store:', error);
          labelFailed = true;
        }
        if (!current()) return;
        refresher.owner = labelFailed || label === 'main' || label === 'dashboard';
        // Only the dashboard takes sign-in callbacks; the pill never signs in.
        const dashboard = labelFailed || label === 'dashboard';
        await keep(onAuthStateChanged((snapshot) => void applyAuthStateUpdate(snapshot)));
        if (!current()) return;
        await keep(
          onDeepLink((url) => {
            if (dashboard && typeof url === 'string' && isExpectedAuthCallbackUrl(url)) void signIn.handleCallback(url);
          }),
        );
        if (!current()) return;
        refresher.watchFocus();
        await checkSession();
        if (!current()) return;
        initFailed = false;
        store.setState({ initialized: true });
      } catch (error) {
        if (!current()) return;
        initFailed = true;
        lifetime.runCleanups();
        console.error('Failed to initialize auth:', error);
        store.setState({ ...errorState(nativeErrorMessage(error, TEXTS.initializeFailed)), initialized: true });
      }
    };
    const promise = run().finally(() => {
      if (initInFlight === promise) initInFlight = null;
    });
    initInFlight = promise;
    return promise;
  };

  const checkSession = async (): Promise<boolean> => {
    const epoch = order.epoch;
    if (!state().isAuthenticated) store.setState({ status: 'loading' });
    try {
      const snapshot = await authCommands.checkSession();
      if (order.epoch === epoch) applyAuthStateUpdate(snapshot);
    } catch (error) {
      if (order.epoch === epoch) {
        console.error('Session check failed:', error);
        const { isAuthenticated, hasRefreshToken } = state();
        if (!isTerminalRefreshError(error) && (isAuthenticated || hasRefreshToken))
          store.setState({ error: nativeErrorMessage(error, TEXTS.temporarilyUnavailable) });
        else store.setState(SIGNED_OUT);
      }
    }
    return state().isAuthenticated;
  };

  const logout = (): Promise<void> => {
    const running = signOut.running;
    if (running) return running;
    signIn.attempts.end();
    order.fenceSignOut();
    refresher.stopHeartbeat();
    store.setState(SIGNED_OUT);
    return signOut.run();
  };

  return {
    applyAuthStateUpdate,
    initialize,
    checkSession,
    async startLogin() {
      if (initFailed) {
        await initialize();
        if (initFailed || state().isAuthenticated) return;
      }
      signOut.clearFailure();
      await signIn.start();
    },
    handleAuthCallback: (url) => signIn.handleCallback(url),
    logout,
    retryLogout: logout,
    refreshTokens: () => refresher.refresh(),
    dispose() {
      lifetime.disposed = true;
      initGeneration += 1;
      order.advance();
      signIn.attempts.abandon();
      refresher.stopHeartbeat();
      lifetime.runCleanups();
      initInFlight = null;
      refresher.forget();
      signOut.forget();
      unwatch?.();
      unwatch = null;
      store.setState({ initialized: false });
    },
  };
}
