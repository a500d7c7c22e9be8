/** The clean-ups and waits of one account runtime, all ended at once when it is disposed. */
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
