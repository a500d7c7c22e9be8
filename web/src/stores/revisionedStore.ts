/**
 * A page mirror of one native snapshot that only ever moves forward in
 * revision: it subscribes to the change event first and reads second, so
 * nothing between the two is lost, and the revision rule makes the order
 * in which the read and the events arrive irrelevant.
 */
import { isCount } from '../native/records';
import type { UnlistenFn } from '../native/bridge';

export interface Revisioned {
  revision: number;
}

export interface SnapshotStoreDeps<T extends Revisioned> {
  read: () => Promise<T>;
  listen: (handler: (snapshot: T) => void) => Promise<UnlistenFn>;
  onError: (error: unknown) => void;
  pollMs?: number;
  shouldPoll?: (value: T | null) => boolean;
}

export class RevisionedSnapshotStore<T extends Revisioned> {
  private value: T | null = null;
  private readonly listeners = new Set<() => void>();
  private generation = 0;
  private started = false;
  private unlisten: UnlistenFn | null = null;
  private startPromise: Promise<void> | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private refreshing = false;
  private readFailed = false;

  constructor(private readonly deps: SnapshotStoreDeps<T>) {}

  getSnapshot = (): T | null => this.value;

  /**
   * Whether the last start failed and no read has succeeded since (the
   * timer's retries keep it so): a view with no value can say the state
   * could not be read instead of waiting for it.
   */
  getReadFailed = (): boolean => this.readFailed;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    void this.start();
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** The revision rule; returns whether the snapshot became the value. */
  apply(snapshot: T): boolean {
    if (!isCount(snapshot?.revision)) {
      this.deps.onError(new Error('Invalid native snapshot revision'));
      return false;
    }
    if (this.value !== null && snapshot.revision <= this.value.revision) return false;
    this.value = snapshot;
    this.readFailed = false;
    this.notify();
    return true;
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private setReadFailed(failed: boolean): void {
    if (this.readFailed === failed) return;
    this.readFailed = failed;
    this.notify();
  }

  start(): Promise<void> {
    if (this.startPromise) return this.startPromise;
    if (this.started) return Promise.resolve();
    const promise = this.run();
    this.startPromise = promise;
    void promise.finally(() => {
      if (this.startPromise === promise) this.startPromise = null;
    });
    return promise;
  }

  async refresh(): Promise<T> {
    const generation = this.generation;
    const snapshot = await this.deps.read();
    if (generation === this.generation) this.apply(snapshot);
    return snapshot;
  }

  dispose(): void {
    this.generation += 1;
    this.started = false;
    this.startPromise = null;
    const unlisten = this.unlisten;
    this.unlisten = null;
    if (unlisten) void unlisten().catch(() => undefined);
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private tick(): void {
    if (!this.started) {
      void this.start();
      return;
    }
    if (this.refreshing || this.deps.shouldPoll?.(this.value) !== true) return;
    this.refreshing = true;
    this.refresh()
      .catch((error) => this.deps.onError(error))
      .finally(() => {
        this.refreshing = false;
      });
  }

  private async run(): Promise<void> {
    if (this.timer === null && this.deps.pollMs) this.timer = setInterval(() => this.tick(), this.deps.pollMs);
    this.started = true;
    const generation = ++this.generation;
    let unlisten: UnlistenFn | null = null;
    try {
      unlisten = await this.deps.listen((snapshot) => {
        if (generation === this.generation) this.apply(snapshot);
      });
      if (generation !== this.generation) {
        await unlisten().catch(() => undefined);
        return;
      }
      this.unlisten = unlisten;
      const snapshot = await this.deps.read();
      if (generation === this.generation) {
        this.apply(snapshot);
        this.setReadFailed(false);
      }
    } catch (error) {
      if (generation !== this.generation) return;
      this.deps.onError(error);
      this.setReadFailed(true);
      if (unlisten) void unlisten().catch(() => undefined);
      this.unlisten = null;
      this.started = false;
    }
  }
}
