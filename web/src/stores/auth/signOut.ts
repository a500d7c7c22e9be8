/**
 * The sign-out's native half. The page shows the signed-out state at once;
 * when the native side cannot finish (the credentials could not be
 * removed), a sticky toast and `logoutError` say so until a retry
 * succeeds or a new sign-in supersedes it. One sign-out runs at a time.
 */
import { authCommands } from '../../native/auth';
import { nativeErrorMessage } from '../../native/commands';
import { notificationStore } from '../notifications';
import type { Lifetime } from './lifetime';
import type { SignInAttempts } from './signIn';
import { TEXTS, type AuthStateStore } from './state';

export class SignOut {
  private inFlight: Promise<void> | null = null;
  private toast: string | null = null;

  constructor(private readonly deps: { store: AuthStateStore; attempts: SignInAttempts; lifetime: Lifetime }) {}

  get running(): Promise<void> | null {
    return this.inFlight;
  }

  clearFailure(): void {
    if (this.toast) notificationStore.removeNotification(this.toast);
    this.toast = null;
    if (this.deps.store.getState().logoutError !== null) this.deps.store.setState({ logoutError: null });
  }

  /** Runs the native sign-out once the page already shows the user signed out. */
  run(): Promise<void> {
    if (this.inFlight) return this.inFlight;
    const { store, attempts, lifetime } = this.deps;
    const attemptAtStart = attempts.current;
    const run = async () => {
      try {
        await authCommands.logout();
        if (attempts.current === attemptAtStart) this.clearFailure();
      } catch (error) {
        console.error('Logout failed:', error);
        // A sign-in begun meanwhile supersedes this sign-out's failure.
        if (attempts.current !== attemptAtStart || lifetime.disposed) return;
        const message = nativeErrorMessage(error);
        if (this.toast) notificationStore.removeNotification(this.toast);
        this.toast = notificationStore.addNotification('error', TEXTS.signOutUnfinished + message, 0);
        store.setState({ logoutError: message });
      }
    };
    const promise = run().finally(() => {
      if (this.inFlight === promise) this.inFlight = null;
    });
    this.inFlight = promise;
    return promise;
  }

  forget(): void {
    this.inFlight = null;
  }
}
