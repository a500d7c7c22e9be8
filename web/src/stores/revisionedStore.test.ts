import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TranscriptionSnapshot } from '../native/records';
import { flush, installFakeNative, type FakeNative } from '../testing/fakeNative';
import * as fixtures from '../testing/records';
import { RevisionedSnapshotStore } from './revisionedStore';
import { preferenceActions, preferencesStore, selectTranscriptionTarget, transcriptionStore, waitForModelOperation } from './transcription';

/** A store over hand-driven read and listen, so each race can be staged exactly. */
function stagedStore(options: { pollMs?: number; shouldPoll?: (v: { revision: number; tag?: string } | null) => boolean } = {}) {
  const reads: { resolve: (v: { revision: number; tag?: string }) => void; reject: (e: unknown) => void }[] = [];
  let handler: ((v: { revision: number; tag?: string }) => void) | null = null;
  const unlistened: number[] = [];
  let listens = 0;
  let failListen = false;
  const errors: unknown[] = [];
  const store = new RevisionedSnapshotStore<{ revision: number; tag?: string }>({
    read: () => new Promise((resolve, reject) => reads.push({ resolve, reject })),
    listen: async (h) => {
      const id = ++listens;
      if (failListen) throw new Error('listen refused');
      handler = h;
      return async () => {
        unlistened.push(id);
      };
    },
    onError: (e) => errors.push(e),
    ...options,
  });
  return {
    store,
    reads,
    errors,
    unlistened,
    emit: (v: { revision: number; tag?: string }) => handler?.(v),
    get listens() {
      return listens;
    },
    failListen(on: boolean) {
      failListen = on;
    },
  };
}

describe('RevisionedSnapshotStore', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('ends at the highest revision whatever the order of the read and the events, telling listeners once per change', async () => {
    const s = stagedStore();
    const seen: number[] = [];
    s.store.subscribe(() => seen.push(s.store.getSnapshot()!.revision));
    await flush();
    s.emit({ revision: 7 });
    s.reads[0].resolve({ revision: 6 });
    await flush();
    expect(s.store.getSnapshot()?.revision).toBe(7);
    s.emit({ revision: 7, tag: 'same revision, other content' });
    expect(s.store.getSnapshot()?.tag).toBeUndefined();
    expect(seen).toEqual([7]);
  });

  it('takes a first snapshot of revision 0 and refuses a revision that is no count', async () => {
    const s = stagedStore();
    s.store.subscribe(() => undefined);
    await flush();
    expect(s.store.apply({ revision: 1.5 })).toBe(false);
    expect(String(s.errors[0])).toContain('Invalid native snapshot revision');
    s.reads[0].resolve({ revision: 0 });
    await flush();
    expect(s.store.getSnapshot()).toEqual({ revision: 0 });
  });

  it('applies nothing after dispose and removes the listener registered for the start', async () => {
    const s = stagedStore();
    s.store.subscribe(() => undefined);
    await flush();
    s.store.dispose();
    s.reads[0].resolve({ revision: 3 });
    s.emit({ revision: 4 });
    await flush();
    expect(s.store.getSnapshot()).toBeNull();
    expect(s.unlistened).toEqual([1]);
    // The last value is kept and a later subscribe starts again.
    s.store.subscribe(() => undefined);
    await flush();
    s.reads[1].resolve({ revision: 5 });
    await flush();
    expect(s.store.getSnapshot()?.revision).toBe(5);
  });

  it('retries a failed start on its timer and, started, never reads on it without shouldPoll', async () => {
    const s = stagedStore({ pollMs: 5000 });
    s.failListen(true);
    s.store.subscribe(() => undefined);
    await flush();
    expect(s.errors).toHaveLength(1);
    s.failListen(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.listens).toBe(2);
    s.reads[0].resolve({ revision: 1 });
    await flush();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(s.reads).toHaveLength(1);
  });

  it('a failed read ends the start, removes its listener, and the next tick starts again', async () => {
    const s = stagedStore({ pollMs: 5000 });
    s.store.subscribe(() => undefined);
    await flush();
    s.reads[0].reject(new Error('Command get_preferences_snapshot is not available yet'));
    await flush();
    expect(s.unlistened).toEqual([1]);
    expect(String(s.errors[0])).toContain('not available yet');
    expect(s.store.getReadFailed()).toBe(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.reads).toHaveLength(2);
    // A view keeps saying so while the retry runs, and no longer once it has read.
    expect(s.store.getReadFailed()).toBe(true);
    s.reads[1].resolve({ revision: 1 });
    await flush();
    expect(s.store.getReadFailed()).toBe(false);
  });

  it('polls one read at a time while shouldPoll holds, and stops when it no longer does', async () => {
    const s = stagedStore({ pollMs: 5000, shouldPoll: (v) => v?.tag === 'running' });
    s.store.subscribe(() => undefined);
    await flush();
    s.reads[0].resolve({ revision: 1, tag: 'running' });
    await flush();
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.reads).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(10_000); // the read is still pending
    expect(s.reads).toHaveLength(2);
    s.reads[1].resolve({ revision: 2, tag: 'done' });
    await flush();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(s.reads).toHaveLength(2);
  });
});

describe('waitForModelOperation', () => {
  const make = (operation: TranscriptionSnapshot['operation'], revision = 1) => fixtures.transcription({ revision, operation });

  function storeWith(first: TranscriptionSnapshot) {
    const store = new RevisionedSnapshotStore<TranscriptionSnapshot>({
      read: async () => first,
      listen: async () => async () => undefined,
      onError: () => undefined,
    });
    store.apply(first);
    return store;
  }

  it.each([
    ['succeeded', fixtures.operation({ state: 'succeeded' }), undefined],
    ['failed with its NativeError', fixtures.operation({ state: 'failed', error: { code: 'E', message: 'No disk', recovery: 'none' } }), { code: 'E', message: 'No disk', recovery: 'none' }],
    ['failed without one', fixtures.operation({ state: 'failed' }), new Error('Model selection failed.')],
    ['cancelled', fixtures.operation({ state: 'cancelled' }), new Error('Model selection was cancelled.')],
  ])('settles when its operation has %s', async (_what, op, failure) => {
    const store = storeWith(make(fixtures.operation()));
    const waiting = waitForModelOperation(store, 'req-1');
    store.apply(make(op, 2));
    if (failure === undefined) await expect(waiting).resolves.toBeUndefined();
    else await expect(waiting).rejects.toEqual(failure);
  });

  it('without a fetcher, another request superseding it rejects', async () => {
    const store = storeWith(make(fixtures.operation({ requestId: 'other' })));
    await expect(waitForModelOperation(store, 'req-1')).rejects.toThrow('Another transcription selection superseded this request.');
  });

  it('with a fetcher, asks once at a time and judges what it fetched', async () => {
    const store = storeWith(make(fixtures.operation()));
    let answer: (op: unknown) => void = () => undefined;
    const fetch = vi.fn(() => new Promise<any>((resolve) => (answer = resolve)));
    const waiting = waitForModelOperation(store, 'req-1', fetch);
    store.apply(make(fixtures.operation({ requestId: 'other' }), 2));
    store.apply(make(fixtures.operation({ requestId: 'other', phase: 'loading' }), 3));
    expect(fetch).toHaveBeenCalledTimes(1);
    answer(fixtures.operation({ state: 'succeeded' }));
    await expect(waiting).resolves.toBeUndefined();
  });

  it.each([['another request', fixtures.operation({ requestId: 'third' })], ['nothing', null]])(
    'with a fetcher answering %s, the operation is no longer available',
    async (_what, fetched) => {
      const store = storeWith(make(fixtures.operation({ requestId: 'other' })));
      await expect(waitForModelOperation(store, 'req-1', async () => fetched)).rejects.toThrow(
        'The completed model operation is no longer available.',
      );
    },
  );
});

describe('the two stores against the bridge', () => {
  let native: FakeNative;
  beforeEach(() => {
    native = installFakeNative();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => {
    transcriptionStore.dispose();
    preferencesStore.dispose();
    native.uninstall();
    vi.restoreAllMocks();
  });

  it('a failed setter rereads the store and hands the caller the command’s own failure', async () => {
    native.on('get_preferences_snapshot', fixtures.preferences({ revision: 4, widgetVisibility: 'recording' }));
    native.fail('set_widget_visibility', 'Could not save the settings');
    await expect(preferenceActions.setVisibility('hidden')).rejects.toBe('Could not save the settings');
    await flush();
    expect(native.callsOf('get_preferences_snapshot')).toHaveLength(1);
    expect(preferencesStore.getSnapshot()?.widgetVisibility).toBe('recording');
  });

  it('a setter applies the snapshot it gets back', async () => {
    native.on('set_preference_widget_locked', (args: Record<string, any>) => fixtures.preferences({ revision: 9, widgetLocked: args.enabled as boolean }));
    await preferenceActions.setLocked(true);
    expect(preferencesStore.getSnapshot()).toMatchObject({ revision: 9, widgetLocked: true });
  });

  it('selectTranscriptionTarget sends a fresh request id, follows its operation to the end and records the outcome', async () => {
    let requestId = '';
    native.on('get_transcription_snapshot', fixtures.transcription({ revision: 1 }));
    native.on('select_transcription_target', (args: Record<string, any>) => {
      requestId = (args.request as { requestId: string }).requestId;
      return fixtures.transcription({ revision: 2, operation: fixtures.operation({ requestId }) });
    });
    native.on('capture_analytics', null);
    const done = selectTranscriptionTarget({ kind: 'local', modelId: 'parakeet-v3' });
    await flush(50);
    expect(requestId).toMatch(/^[0-9a-f-]{36}$/);
    native.emit('transcription-state-changed', fixtures.transcription({ revision: 3, operation: fixtures.operation({ requestId, state: 'succeeded' }) }));
    await expect(done).resolves.toBeUndefined();
    await flush();
    expect(native.callsOf('capture_analytics')).toEqual([{ input: { event: 'model_selection', succeeded: true, screen: null } }]);
  });
});
