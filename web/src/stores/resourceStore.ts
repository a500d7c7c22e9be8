import { useSyncExternalStore } from 'react';

/**
 * A cached native read that views share. A read's result is published only
 * if nothing invalidated or replaced the data while it ran.
 */
export interface ResourceState<T> {
  data: T;
  loading: boolean;
  error: unknown;
  loaded: boolean;
}

export class ResourceStore<T> {
  private state: ResourceState<T>;
  private readonly listeners = new Set<() => void>();
  private epoch = 0;
  private stale = true;
  private pending: Promise<void> | null = null;
  private revalidate = false;

  constructor(
    private readonly read: () => Promise<T>,
    private readonly initialData: T,
  ) {
    this.state = { data: initialData, loading: false, error: null, loaded: false };
  }

  getSnapshot = (): ResourceState<T> => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    if (this.stale) void this.refresh().catch(() => undefined);
    return () => {
      this.listeners.delete(listener);
    };
  };

  refresh(): Promise<void> {
    if (this.pending) return this.pending;
    const run = async () => {
      try {
        do {
          this.revalidate = false;
          const epoch = this.epoch;
          this.publish({ loading: true, error: null });
          try {
            const data = await this.read();
            if (epoch === this.epoch) {
              this.stale = false;
              this.publish({ data, error: null, loaded: true });
            }
          } catch (error) {
            if (epoch === this.epoch) this.publish({ error });
          }
        } while (this.revalidate);
      } finally {
        this.pending = null;
        this.publish({ loading: false });
      }
    };
    this.pending = run();
    return this.pending;
  }

  invalidate(): Promise<void> {
    this.epoch += 1;
    this.stale = true;
    if (this.pending) {
      if (this.listeners.size > 0) this.revalidate = true;
      return this.pending;
    }
    return this.listeners.size > 0 ? this.refresh() : Promise.resolve();
  }

  update(next: T | ((old: T) => T)): void {
    this.epoch += 1;
    const data = typeof next === 'function' ? (next as (old: T) => T)(this.state.data) : next;
    this.publish({ data, error: null });
  }

  /** Back to the initial data, as if nothing had been read. */
  reset(): void {
    this.epoch += 1;
    this.stale = true;
    this.publish({ data: this.initialData, error: null, loaded: false });
  }

  private publish(patch: Partial<ResourceState<T>>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}

/** A view's subscription to a resource: it reads while anyone is subscribed. */
export function useResource<T>(resource: ResourceStore<T>): ResourceState<T> {
  return useSyncExternalStore(resource.subscribe, resource.getSnapshot);
}
