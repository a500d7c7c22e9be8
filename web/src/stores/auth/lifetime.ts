/** The clean-ups and waits of one account runtime, all ended at once when it is disposed. */
import type { AuthSnapshot } from '../../native/records';
import type { SessionOrder } from './ordering';
import type { AuthStateStore } from './state';

/** What each job of the account runtime (sign-in, token upkeep) works with. */
export interface AuthJobDeps {
  store: AuthStateStore;
  order: SessionOrder;
  lifetime: Lifetime;
  /** Applies a snapshot under the ordering rules; false when it was refused. */
  apply: (snapshot: AuthSnapshot) => boolean;
}

export class Lifetime {
  disposed = false;
  private readonly cleanups = new Set<() => void>();

  add(cleanup: () => void): void {
    this.cleanups.add(cleanup);
  }

  /** A wait that ends at once when the runtime is cleaned up. */
  sleep(ms: number): Promise<void> {
    return new Promise<void>((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.cleanups.delete(done);
        resolve();
      };
      const timer = setTimeout(done, ms);
      this.cleanups.add(done);
    });
  }

  runCleanups(): void {
    for (const cleanup of [...this.cleanups]) {
      try {
        cleanup();
      } catch (error) {
        console.error('Auth clean-up failed:', error);
      }
    }
    this.cleanups.clear();
  }
}
