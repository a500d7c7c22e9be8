/**
 * Which account replies may still change the screen. Three rules, kept
 * together because each bumps the others' view of "now":
 * - the session position: a snapshot older (generation, then revision)
 *   than one already applied is refused;
 * - the sign-out fence: after a sign-out, no authenticated snapshot of a
 *   session the user left is applied, only one of a newer sign-in;
 * - the epoch: grows whenever who is signed in may have changed, so work
 *   started before (a refresh, a session check) drops its result.
 */
import type { AuthSnapshot } from '../../native/records';
import type { AuthStateStore } from './state';

export class SessionOrder {
  private lastGeneration = -1;
  private lastRevision = -1;
  private fence: number | null = null;
  private currentEpoch = 0;

  get epoch(): number {
    return this.currentEpoch;
  }

  /** Starts a new epoch and answers it. */
  advance(): number {
    return ++this.currentEpoch;
  }

  /** The snapshot rule: whether `snapshot` may be applied (and is now the newest seen). */
  admit(snapshot: AuthSnapshot): boolean {
    const { sessionGeneration: generation, stateRevision: revision } = snapshot;
    let newer = false;
    if (typeof generation === 'number' && typeof revision === 'number') {
      if (generation < this.lastGeneration || (generation === this.lastGeneration && revision < this.lastRevision)) return false;
      newer = generation > this.lastGeneration || revision > this.lastRevision;
      this.lastGeneration = generation;
      this.lastRevision = revision;
    }
    if (this.fence !== null && snapshot.isAuthenticated) {
      if (generation <= this.fence) return false;
      this.fence = null;
    }
    if (this.fence !== null && snapshot.status === 'unauthenticated') this.fence = Math.max(this.fence, generation);
    if (newer) this.currentEpoch += 1;
    return true;
  }

  /** A sign-out: from now on only a session newer than every one seen may sign the page in again. */
  fenceSignOut(): void {
    this.currentEpoch += 1;
    this.fence = Math.max(0, this.lastGeneration, this.fence ?? 0);
  }

  /** Starts a new epoch whenever the store's signed-in user changes; returns the function that stops. */
  watch(store: AuthStateStore): () => void {
    const who = () => ({ authenticated: store.getState().isAuthenticated, userId: store.getState().user?.id ?? null });
    let seen = who();
    return store.subscribe(() => {
      const now = who();
      if (now.authenticated !== seen.authenticated || now.userId !== seen.userId) this.currentEpoch += 1;
      seen = now;
    });
  }
}
