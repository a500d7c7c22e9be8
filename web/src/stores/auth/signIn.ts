/**
 * The browser sign-in: each start is a numbered attempt; the page opens
 * the account site, then polls the native state until the account is
 * signed in, the attempt is superseded, or 300 s pass. The callback deep
 * link of the running attempt is checked here and handed to the native
 * side, which holds the sign-in's secrets.
 */
import { nativeErrorMessage } from '../../native/commands';
import { authCommands, type AuthCallbackParameters } from '../../native/auth';
import type { AuthSnapshot } from '../../native/records';
import { openUrl } from '../../native/shell';
import { breadcrumb } from '../../observability/reporting';
import { authRedirectUri, configuredAuthProtocol, expectedOAuthRedirectUri } from '../../auth/config';
import type { AuthJobDeps } from './lifetime';
import { errorState, TEXTS } from './state';

export const LOGIN_LIMIT_MS = 300_000;
export const LOGIN_POLL_MS = 1000;
export const CALLBACK_READS = 4;
export const CALLBACK_READ_GAP_MS = 125;

export function isExpectedAuthCallbackUrl(url: string): boolean {
  try {
    const parsed = new URL(url);
    return parsed.protocol === `${configuredAuthProtocol}:` && parsed.host === 'auth' && parsed.pathname === '/callback';
  } catch {
    return false;
  }
}

/** The callback's parameters, or the sentence that refuses it. */
export function readAuthCallback(url: string): { parameters: AuthCallbackParameters } | { refusal: string } {
  let params: URLSearchParams;
  try {
    params = new URL(url).searchParams;
  } catch {
    return { refusal: TEXTS.callbackParameters };
  }
  const code = params.get('code');
  const desktopCode = params.get('desktopCode');
  const state = params.get('state');
  const oauthState = params.get('oauthState');
  const redirectUri = params.get('redirectUri');
  if (!code && !desktopCode) return { refusal: TEXTS.missingCode };
  if (!state) return { refusal: TEXTS.missingState };
  if (code && !oauthState) return { refusal: TEXTS.missingOAuthState };
  if (code && redirectUri !== expectedOAuthRedirectUri) return { refusal: TEXTS.wrongRedirect };
  return {
    parameters: {
      code: code || null,
      desktopCode: desktopCode || null,
      state,
      oauthState: oauthState || null,
      redirectUri: redirectUri || null,
    },
  };
}

/** The numbered sign-in attempts: only the running one may change the screen. */
export class SignInAttempts {
  private counter = 0;
  private active: number | null = null;

  get current(): number {
    return this.counter;
  }

  get running(): number | null {
    return this.active;
  }

  begin(): number {
    this.active = ++this.counter;
    return this.active;
  }

  isRunning(attempt: number): boolean {
    return this.counter === attempt && this.active === attempt;
  }

  /** The running attempt is over (it finished, or a sign-out ended it). */
  end(): void {
    this.active = null;
  }

  /** The running attempt failed or is abandoned: nothing it started may land any more. */
  abandon(): void {
    this.counter += 1;
    this.active = null;
  }
}

export class BrowserSignIn {
  readonly attempts = new SignInAttempts();
  private handlingCallback: number | null = null;

  constructor(private readonly deps: AuthJobDeps) {}

  private signedIn(): boolean {
    return this.deps.store.getState().isAuthenticated;
  }

  /** Opens the account site in the browser and starts polling; a failure to open is shown and handed back. */
  async start(): Promise<void> {
    const { store, order, lifetime } = this.deps;
    const attempt = this.attempts.begin();
    const epoch = order.advance();
    const deadline = Date.now() + LOGIN_LIMIT_MS;
    store.setState({ status: 'loading', error: null });
    const current = () => this.attempts.current === attempt && order.epoch === epoch && !lifetime.disposed;
    try {
      const url = await authCommands.startWebLogin(authRedirectUri);
      if (!current()) return;
      // The URL carries the sign-in state: it goes to the browser and nowhere else.
      await openUrl(url);
      if (!current()) return;
    } catch (error) {
      if (!current()) return;
      this.attempts.abandon();
      store.setState(errorState(nativeErrorMessage(error, TEXTS.loginFailed)));
      throw error;
    }
    void this.poll(attempt, deadline);
  }

  private async poll(attempt: number, deadline: number): Promise<void> {
    const { store, lifetime } = this.deps;
    const live = () => !lifetime.disposed && this.attempts.isRunning(attempt) && !this.signedIn();
    let iteration = 0;
    while (Date.now() < deadline) {
      await lifetime.sleep(Math.min(LOGIN_POLL_MS, deadline - Date.now()));
      if (!live()) return;
      iteration += 1;
      try {
        const snapshot = await authCommands.readState();
        if (!this.attempts.isRunning(attempt)) return;
        if (snapshot.isAuthenticated) {
          console.info('[AUTH] Auth poll detected successful login');
          this.deps.apply(snapshot);
          return;
        }
      } catch (error) {
        breadcrumb('auth', 'login_poll.invoke_failed', { iteration, error: nativeErrorMessage(error, '') }, 'warning');
      }
    }
    if (live()) {
      this.attempts.abandon();
      store.setState(errorState(TEXTS.signInTimedOut));
    }
  }

  /** The callback deep link of the running attempt; any other link is ignored. */
  async handleCallback(url: string): Promise<void> {
    const { store, lifetime } = this.deps;
    const attempt = this.attempts.running;
    if (!isExpectedAuthCallbackUrl(url) || this.signedIn() || attempt === null) return;
    if (this.handlingCallback === attempt) return;
    this.handlingCallback = attempt;
    const unchanged = () => !lifetime.disposed && this.attempts.isRunning(attempt);
    try {
      const callback = readAuthCallback(url);
      if ('refusal' in callback) {
        store.setState(errorState(callback.refusal));
        return;
      }
      try {
        const snapshot = await authCommands.handleCallback(callback.parameters);
        if (unchanged()) this.deps.apply(snapshot);
      } catch (error) {
        if (!unchanged() || this.signedIn()) return;
        // The exchange may have failed because another road (the loopback
        // listener) finished the same sign-in first.
        const reply = await this.readStateSettling();
        if (reply) {
          this.deps.apply(reply);
          if (reply.isAuthenticated) return;
        }
        if (!unchanged() || this.signedIn()) return;
        if (nativeErrorMessage(error, '').includes('No pending auth flow')) return;
        store.setState(errorState(nativeErrorMessage(error, TEXTS.callbackFailed)));
      }
    } finally {
      if (this.handlingCallback === attempt) this.handlingCallback = null;
    }
  }

  /** Reads the native state a few times, 125 ms apart, until it shows a signed-in account. */
  private async readStateSettling(): Promise<AuthSnapshot | null> {
    let reply: AuthSnapshot | null = null;
    for (let read = 1; read <= CALLBACK_READS; read++) {
      try {
        reply = await authCommands.readState();
      } catch {
        return null;
      }
      if (reply.isAuthenticated || read === CALLBACK_READS) return reply;
      await this.deps.lifetime.sleep(CALLBACK_READ_GAP_MS);
    }
    return reply;
  }
}
