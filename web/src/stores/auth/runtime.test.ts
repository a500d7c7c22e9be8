import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installFakeNative, type FakeNative } from '../../testing/fakeNative';
import { auth, signedOut, USER } from '../../testing/records';
import { notificationStore } from '../notifications';
import { isTerminalRefreshError } from './errors';
import { createAuthRuntime, type AuthActions } from './runtime';
import { AuthStateStore, TEXTS } from './state';

let native: FakeNative;
let store: AuthStateStore;
let actions: AuthActions;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-12-17T04:00:00Z'));
  native = installFakeNative();
  for (const level of ['error', 'warn', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  native.on('init_auth', null);
  native.on('get_window_label', 'dashboard');
  native.on('check_session', signedOut({ sessionGeneration: 0, stateRevision: 0 }));
  native.on('plugin:shell|open', null);
  native.on('logout', null);
  store = new AuthStateStore();
  actions = createAuthRuntime(store);
});

afterEach(() => {
  actions.dispose();
  for (const n of notificationStore.getSnapshot()) notificationStore.removeNotification(n.id);
  native.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const state = () => store.getState();

describe('the snapshot rule', () => {
  it.each([
    ['an older revision of the same generation', auth({ sessionGeneration: 3, stateRevision: 2 }), auth({ sessionGeneration: 3, stateRevision: 1, error: 'old' }), false],
    ['a newer generation with a lower revision', auth({ sessionGeneration: 3, stateRevision: 9 }), auth({ sessionGeneration: 4, stateRevision: 0, error: 'new' }), true],
    ['an older generation', auth({ sessionGeneration: 3, stateRevision: 0 }), auth({ sessionGeneration: 2, stateRevision: 9, error: 'old' }), false],
    ['the same position again', auth({ sessionGeneration: 3, stateRevision: 2 }), auth({ sessionGeneration: 3, stateRevision: 2, error: 'same' }), true],
  ])('%s', (_what, first, second, accepted) => {
    actions.applyAuthStateUpdate(first);
    expect(actions.applyAuthStateUpdate(second)).toBe(accepted);
    expect(state().error).toBe(accepted ? second.error : null);
  });

  it('after a sign-out, refuses an authenticated snapshot of the same generation and accepts a new sign-in', async () => {
    actions.applyAuthStateUpdate(auth({ sessionGeneration: 5, stateRevision: 1 }));
    await actions.logout();
    expect(state()).toMatchObject({ status: 'unauthenticated', isAuthenticated: false, user: null });
    expect(actions.applyAuthStateUpdate(auth({ sessionGeneration: 5, stateRevision: 2 }))).toBe(false);
    expect(state().isAuthenticated).toBe(false);
    expect(actions.applyAuthStateUpdate(auth({ sessionGeneration: 6, stateRevision: 0 }))).toBe(true);
    expect(state()).toMatchObject({ status: 'authenticated', user: USER });
  });
});

describe('initialize', () => {
  it('follows auth-state-changed and ends initialized', async () => {
    await actions.initialize();
    expect(state()).toMatchObject({ initialized: true, status: 'unauthenticated' });
    native.emit('auth-state-changed', auth({ sessionGeneration: 1, stateRevision: 1 }));
    expect(state().isAuthenticated).toBe(true);
  });

  it('shows the error state with the native sentence while the account commands are not built', async () => {
    native.handlers.delete('init_auth');
    await actions.initialize();
    expect(state()).toMatchObject({ initialized: true, status: 'error', error: 'Command init_auth is not available yet', isAuthenticated: false });
  });

  it('keeps an authenticated session through a transient session-check failure', async () => {
    native.on('check_session', auth());
    await actions.initialize();
    native.fail('check_session', 'Network unreachable');
    await actions.checkSession();
    expect(state()).toMatchObject({ isAuthenticated: true, error: 'Network unreachable' });
  });
});

describe('browser sign-in', () => {
  beforeEach(async () => {
    native.on('start_web_login', 'https://quillory.tandrel.com/auth/desktop?state=s3cret');
    native.on('get_auth_state', signedOut());
    await actions.initialize();
  });

  it('opens the returned URL in the browser and polls until the account is signed in', async () => {
    await actions.startLogin();
    expect(native.callsOf('start_web_login')).toEqual([{ redirectUri: 'quillory://auth/callback' }]);
    expect(native.callsOf('plugin:shell|open')).toEqual([{ path: 'https://quillory.tandrel.com/auth/desktop?state=s3cret' }]);
    expect(state().status).toBe('loading');
    await vi.advanceTimersByTimeAsync(3000);
    native.on('get_auth_state', auth({ sessionGeneration: 2 }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(state()).toMatchObject({ status: 'authenticated', isAuthenticated: true });
    const polls = native.callsOf('get_auth_state').length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(native.callsOf('get_auth_state')).toHaveLength(polls);
  });

  it('times out after 300 s, and a second sign-in meanwhile ends the first one’s poll', async () => {
    await actions.startLogin();
    await vi.advanceTimersByTimeAsync(100_000);
    await actions.startLogin();
    const after = native.callsOf('get_auth_state').length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(native.callsOf('get_auth_state').length - after).toBe(1);
    await vi.advanceTimersByTimeAsync(299_000);
    expect(state()).toMatchObject({ status: 'error', error: TEXTS.signInTimedOut });
    const polls = native.callsOf('get_auth_state').length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(native.callsOf('get_auth_state')).toHaveLength(polls);
  });

  it('a failing start shows its message and hands the failure back', async () => {
    native.fail('start_web_login', 'Could not reach the account service');
    await expect(actions.startLogin()).rejects.toBe('Could not reach the account service');
    expect(state()).toMatchObject({ status: 'error', error: 'Could not reach the account service' });
  });
});

describe('the callback deep link', () => {
  const link = (query: string) => `quillory://auth/callback?${query}`;
  const GOOD = 'code=c1&state=s1&oauthState=o1&redirectUri=' + encodeURIComponent('https://quillory.tandrel.com/auth/callback');

  beforeEach(async () => {
    native.on('start_web_login', 'https://quillory.tandrel.com/auth/desktop');
    native.on('get_auth_state', signedOut());
    await actions.initialize();
  });

  it('is ignored when no sign-in was started in this page', async () => {
    native.on('handle_auth_callback', auth());
    native.emit('deep-link://open', link(GOOD));
    await flush();
    expect(native.callsOf('handle_auth_callback')).toEqual([]);
  });

  it.each([
    ['neither code nor desktopCode', 'state=s1', TEXTS.missingCode],
    ['no state', 'desktopCode=d1', TEXTS.missingState],
    ['a code without oauthState', 'code=c1&state=s1', TEXTS.missingOAuthState],
    ['a code for another redirect', 'code=c1&state=s1&oauthState=o1&redirectUri=https%3A%2F%2Fevil.example%2Fauth%2Fcallback', TEXTS.wrongRedirect],
  ])('with %s shows its refusal', async (_what, query, text) => {
    await actions.startLogin();
    await actions.handleAuthCallback(link(query));
    expect(state()).toMatchObject({ status: 'error', error: text });
    expect(native.callsOf('handle_auth_callback')).toEqual([]);
  });

  it('hands a sound callback to the native side and applies its reply', async () => {
    native.on('handle_auth_callback', auth({ sessionGeneration: 2 }));
    await actions.startLogin();
    native.emit('deep-link://open', link(GOOD));
    await flush();
    expect(native.callsOf('handle_auth_callback')).toEqual([
      { code: 'c1', desktopCode: null, state: 's1', oauthState: 'o1', redirectUri: 'https://quillory.tandrel.com/auth/callback' },
    ]);
    expect(state().isAuthenticated).toBe(true);
  });

  it('after a failed exchange, finds the sign-in another road finished', async () => {
    native.fail('handle_auth_callback', 'No pending auth flow');
    let reads = 0;
    native.on('get_auth_state', () => (++reads >= 2 ? auth({ sessionGeneration: 2 }) : signedOut()));
    await actions.startLogin();
    const handled = actions.handleAuthCallback(link(GOOD));
    await vi.advanceTimersByTimeAsync(500);
    await handled;
    expect(state()).toMatchObject({ isAuthenticated: true, error: null });
  });

  it('after a failed exchange with nobody signed in, shows the failure', async () => {
    native.fail('handle_auth_callback', 'The sign-in code has expired');
    await actions.startLogin();
    const handled = actions.handleAuthCallback(link(GOOD));
    await vi.advanceTimersByTimeAsync(1000);
    await handled;
    expect(state()).toMatchObject({ status: 'error', error: 'The sign-in code has expired' });
  });
});

describe('refreshTokens', () => {
  beforeEach(() => {
    actions.applyAuthStateUpdate(auth({ tokenExpiryMs: Date.now() + 60_000 }));
  });

  it('stops at once on a failure that needs a new sign-in', async () => {
    native.fail('refresh_tokens', 'Device mismatch for this session');
    await expect(actions.refreshTokens()).resolves.toBe(false);
    expect(native.callsOf('refresh_tokens')).toHaveLength(1);
    expect(state()).toMatchObject({ status: 'session_expired', isAuthenticated: false, error: TEXTS.sessionExpired });
  });

  it('keeps the session on a full disk and asks nothing for 60 s', async () => {
    native.fail('refresh_tokens', { code: 'STORAGE_FULL', message: 'No space', recovery: 'retry' });
    await actions.refreshTokens();
    expect(state()).toMatchObject({ isAuthenticated: true, error: TEXTS.diskFull });
    await vi.advanceTimersByTimeAsync(59_000);
    await actions.refreshTokens();
    expect(native.callsOf('refresh_tokens')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    void actions.refreshTokens();
    await flush();
    expect(native.callsOf('refresh_tokens')).toHaveLength(2);
  });

  it('retries four times, then pauses 60, 120, 240, then 480 s and starts the count over', async () => {
    native.fail('refresh_tokens', 'Gateway timeout');
    const asked = () => native.callsOf('refresh_tokens').length;
    // The fourth failure comes more than 300 s after the streak's first:
    // it still pauses by its count, then the count starts over.
    for (const pause of [60_000, 120_000, 240_000, 480_000, 60_000]) {
      const before = asked();
      const done = actions.refreshTokens();
      await vi.advanceTimersByTimeAsync(2000 + 4000 + 8000);
      await expect(done).resolves.toBe(false);
      expect(asked() - before).toBe(4);
      await vi.advanceTimersByTimeAsync(pause - 1);
      await expect(actions.refreshTokens()).resolves.toBe(false);
      expect(asked() - before).toBe(4);
      await vi.advanceTimersByTimeAsync(1);
    }
  });

  it.each([
    ['a reauthenticate NativeError', { code: 'X', message: 'anything', recovery: 'reauthenticate' }, true],
    ['a retry NativeError saying device mismatch', { code: 'X', message: 'device mismatch', recovery: 'retry' }, false],
    ['an envelope error with status 401', 'AUTH_REFRESH_ENVELOPE_INVALID: status 401', true],
    ['an envelope error with status 4011', 'auth_refresh_envelope_invalid: status 4011', false],
    ['no stored credentials', 'No stored credentials', true],
    ['an empty message', '', false],
  ])('isTerminalRefreshError of %s', (_what, error, terminal) => {
    expect(isTerminalRefreshError(error)).toBe(terminal);
  });
});

describe('sign-out whose native side fails', () => {
  beforeEach(async () => {
    native.on('check_session', auth());
    await actions.initialize();
  });

  it('stays signed out, shows a sticky toast and clears both when the retry succeeds', async () => {
    native.fail('logout', 'Could not delete the credentials file');
    await actions.logout();
    expect(state()).toMatchObject({ status: 'unauthenticated', logoutError: 'Could not delete the credentials file' });
    const [toast] = notificationStore.getSnapshot();
    expect(toast).toMatchObject({ type: 'error', message: 'Sign-out did not finish: Could not delete the credentials file', duration: 0 });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(notificationStore.getSnapshot()).toHaveLength(1);
    native.on('logout', null);
    await actions.retryLogout();
    expect(state().logoutError).toBeNull();
    expect(notificationStore.getSnapshot()).toHaveLength(0);
  });

  it('runs one sign-out at a time', async () => {
    let finish: (v: unknown) => void = () => undefined;
    native.on('logout', () => new Promise((resolve) => (finish = resolve)));
    const first = actions.logout();
    const second = actions.retryLogout();
    expect(second).toBe(first);
    finish(null);
    await first;
    expect(native.callsOf('logout')).toHaveLength(1);
  });

  it('a failure arriving after a new sign-in began is only logged', async () => {
    let fail: (v: unknown) => void = () => undefined;
    native.on('logout', () => new Promise((_resolve, reject) => (fail = reject)));
    native.on('start_web_login', 'https://quillory.tandrel.com/auth/desktop');
    native.on('get_auth_state', signedOut());
    const out = actions.logout();
    await actions.startLogin();
    fail('Could not delete the credentials file');
    await out;
    expect(state().logoutError).toBeNull();
    expect(notificationStore.getSnapshot()).toHaveLength(0);
  });

  it('a new sign-in clears an earlier failure', async () => {
    native.fail('logout', 'Could not delete the credentials file');
    native.on('start_web_login', 'https://quillory.tandrel.com/auth/desktop');
    native.on('get_auth_state', signedOut());
    await actions.logout();
    await actions.startLogin();
    expect(state().logoutError).toBeNull();
    expect(notificationStore.getSnapshot()).toHaveLength(0);
  });
});
