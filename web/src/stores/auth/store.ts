/** The page's one account mirror and its actions, and the hooks the views read them through. */
import { useEffect, useSyncExternalStore } from 'react';
import { createAuthRuntime } from './runtime';
import { AuthStateStore, type AuthState } from './state';

export const authStore = new AuthStateStore();
export const authActions = createAuthRuntime(authStore);

export function useAuthState(): AuthState {
  return useSyncExternalStore(authStore.subscribe, authStore.getState);
}

/** Starts the mirror once, on first use. */
function useInitializedOnce(): void {
  useEffect(() => {
    if (!authStore.getState().initialized) void authActions.initialize();
  }, []);
}

export function useAuth() {
  const state = useAuthState();
  useInitializedOnce();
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
  useInitializedOnce();
  return state.initialized ? state.isAuthenticated : false;
}
