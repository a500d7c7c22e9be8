/**
 * Keeping the access token fresh: a heart-beat and the window's focus ask
 * for a refresh when the token is about to expire, a refresh retries a
 * few times, and a run of failures pauses further refreshes with a
 * growing back-off. A failure that needs a new sign-in ends the session
 * in the page; a full disk pauses without ending it.
 */
import { nativeErrorMessage } from '../../native/commands';
import { authCommands } from '../../native/auth';
import { isStorageFullError, isTerminalRefreshError, requiresLocalResolution } from './errors';
import type { AuthJobDeps } from './lifetime';
import { TEXTS } from './state';

export const REFRESH_WINDOW_MS = 300_000;
export const HEARTBEAT_MS = 30_000;
export const REFRESH_ATTEMPTS = 4;
export const REFRESH_RETRY_WAITS_MS = [2000, 4000, 8000];
export const FAILURE_PAUSE_BASE_MS = 30_000;
export const FAILURE_PAUSE_MAX_MS = 1_800_000;
export const FAILURE_STREAK_RESET_MS = 300_000;
export const DISK_FULL_PAUSE_MS = 60_000;

/**
 * The pause after failed refreshes: 60 s after the first failed run,
 * doubling per run up to 30 min; a streak older than 5 min starts the
 * count over. A pause holds only for the epoch it was set in.
 */
export class RefreshBackoff {
  private failures = 0;
  private streakStart: number | null = null;
  private pauseUntil = 0;
  private pauseEpoch = -1;

  isPaused(epoch: number, now: number): boolean {
    return this.pauseEpoch === epoch && now < this.pauseUntil;
  }

  /** A run that failed for a passing reason; answers the pause it set. */
  failed(epoch: number, now: number): number {
    this.failures += 1;
    if (this.streakStart === null) this.streakStart = now;
    const pause = Math.min(FAILURE_PAUSE_BASE_MS * 2 ** Math.min(this.failures, 6), FAILURE_PAUSE_MAX_MS);
    this.pause(pause, epoch, now);
    if (now - this.streakStart > FAILURE_STREAK_RESET_MS) this.succeeded();
    return pause;
  }

  pause(ms: number, epoch: number, now: number): void {
    this.pauseUntil = now + ms;
    this.pauseEpoch = epoch;
  }

  /** The streak ends; a pause already set still runs out. */
  succeeded(): void {
    this.failures = 0;
    this.streakStart = null;
  }

  reset(): void {
    this.succeeded();
    this.pauseUntil = 0;
    this.pauseEpoch = -1;
  }
}

export class TokenRefresher {
  readonly backoff = new RefreshBackoff();
  /** Only the windows that own the session's upkeep refresh on their own (the pill and the dashboard). */
  owner = false;
  private heartbeat: ReturnType<typeof setInterval> | null = null;
  private inFlight: { promise: Promise<boolean>; epoch: number } | null = null;

  constructor(private readonly deps: AuthJobDeps) {}

  private state() {
    return this.deps.store.getState();
  }

  needsRefresh(): boolean {
    const { hasRefreshToken, tokenExpiryMs } = this.state();
    return hasRefreshToken && tokenExpiryMs !== null && tokenExpiryMs - Date.now() < REFRESH_WINDOW_MS;
  }

  startHeartbeat(): void {
    if (!this.owner || this.heartbeat !== null) return;
    this.heartbeat = setInterval(() => {
      if (this.needsRefresh()) void this.refresh();
    }, HEARTBEAT_MS);
  }

  stopHeartbeat(): void {
    if (this.heartbeat !== null) clearInterval(this.heartbeat);
    this.heartbeat = null;
    this.backoff.reset();
  }

  /** A window coming back to the front refreshes a token about to expire. */
  watchFocus(): void {
    if (!this.owner) return;
    const check = () => {
      if (document.visibilityState === 'visible' && this.needsRefresh()) void this.refresh();
    };
    document.addEventListener('visibilitychange', check);
    window.addEventListener('focus', check);
    this.deps.lifetime.add(() => {
      document.removeEventListener('visibilitychange', check);
      window.removeEventListener('focus', check);
    });
  }

  /** One refresh at a time per epoch; resolves with whether the account is signed in afterwards. */
  refresh(): Promise<boolean> {
    const { order } = this.deps;
    if (this.inFlight && this.inFlight.epoch === order.epoch) return this.inFlight.promise;
    if (this.backoff.isPaused(order.epoch, Date.now())) return Promise.resolve(false);
    const epoch = order.epoch;
    const promise = this.run(epoch).finally(() => {
      if (this.inFlight?.promise === promise) this.inFlight = null;
    });
    this.inFlight = { promise, epoch };
    return promise;
  }

  forget(): void {
    this.inFlight = null;
  }

  private async run(epoch: number): Promise<boolean> {
    const { order, lifetime } = this.deps;
    const signedIn = () => this.state().isAuthenticated;
    for (let attempt = 1; ; attempt++) {
      try {
        const snapshot = await authCommands.refreshTokens();
        if (order.epoch !== epoch) return signedIn();
        this.backoff.succeeded();
        this.deps.apply(snapshot);
        return signedIn();
      } catch (error) {
        if (order.epoch !== epoch) return signedIn();
        const final = attempt >= REFRESH_ATTEMPTS || isTerminalRefreshError(error) || isStorageFullError(error) || requiresLocalResolution(error);
        if (final) return this.finalFailure(error);
        const wait = REFRESH_RETRY_WAITS_MS[attempt - 1];
        console.warn(`Token refresh attempt ${attempt} failed, retrying in ${wait}ms...`);
        await lifetime.sleep(wait);
        if (order.epoch !== epoch) return signedIn();
      }
    }
  }

  private finalFailure(error: unknown): boolean {
    const { store, order } = this.deps;
    console.error('Token refresh failed:', error);
    if (isTerminalRefreshError(error)) {
      this.stopHeartbeat();
      store.setState({
        status: 'session_expired',
        isAuthenticated: false,
        user: null,
        error: TEXTS.sessionExpired,
        tokenExpiryMs: null,
        hasRefreshToken: false,
      });
    } else if (isStorageFullError(error)) {
      this.backoff.pause(DISK_FULL_PAUSE_MS, order.epoch, Date.now());
      store.setState({ error: TEXTS.diskFull });
    } else if (requiresLocalResolution(error)) {
      store.setState({ error: nativeErrorMessage(error) });
    } else {
      this.backoff.failed(order.epoch, Date.now());
    }
    return false;
  }
}
