import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { VocabularySnapshot } from '../../native/dictionary';
import { dictionaryResource, EMPTY_LOCAL_LIBRARY } from '../../stores/dictionary';
import { flush, installFakeNative, type FakeNative } from '../../testing/fakeNative';
import { vocabularyRule, vocabularyTerm } from '../../testing/records';
import { renderHook } from '../../testing/renderHook';
import { useBulkDelete } from './useBulkDelete';
import { SEARCH_DEBOUNCE_MS, useDictionaryQuery, type QueryInputs } from './useDictionaryQuery';
import { useDictionarySelection } from './useDictionarySelection';
import { useSavedDictionaryTester } from './useSavedDictionaryTester';

let native: FakeNative;
beforeEach(() => {
  native = installFakeNative();
  native.on('capture_analytics', null);
});
afterEach(() => {
  native.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const term = (id: string) => vocabularyTerm(id, { preferredSpelling: id });
const alias = (id: string, termId: string | null) => vocabularyRule(id, { termId, original: id });
const snapshotOf = (patch: Partial<VocabularySnapshot> = {}): VocabularySnapshot => ({ ...structuredClone(EMPTY_LOCAL_LIBRARY), revision: 7, ...patch });
const page = (patch: Record<string, unknown> = {}) => ({ libraryId: 'local', revision: 7, total: 0, nextOffset: null, terms: [], rules: [], suggestions: [], deletedItems: [], ...patch });

describe('useDictionaryQuery', () => {
  const inputs = (patch: Partial<QueryInputs> = {}): QueryInputs => ({ enabled: true, view: 'words', sort: 'name', search: '', filter: 'all', pageIndex: 0, ...patch });

  it('sends one query for what was typed within 200 ms, and drops a reply for another library', async () => {
    vi.useFakeTimers();
    const searches: unknown[] = [];
    native.on('vocabulary_query', (a: Record<string, unknown>) => {
      const request = a.request as Record<string, unknown>;
      searches.push(request.search);
      return page({ libraryId: request.search === 'ab' ? 'account' : 'local' });
    });
    const snapshot = snapshotOf();
    const hook = await renderHook((props: QueryInputs) => useDictionaryQuery(snapshot, props, () => undefined), inputs({ search: 'a' }));
    await hook.rerender(inputs({ search: 'ab' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS);
    });
    expect(searches).toEqual(['ab']);
    expect(hook.current.page).toBeNull();
    expect(hook.current.loading).toBe(false);
    hook.unmount();
  });

  it('a reply newer than the snapshot makes the snapshot reload', async () => {
    vi.useFakeTimers();
    native.on('vocabulary_query', page({ revision: 9, total: 1, terms: [term('t1')] }));
    const invalidate = vi.spyOn(dictionaryResource, 'invalidate').mockResolvedValue(undefined);
    const hook = await renderHook(() => useDictionaryQuery(snapshotOf(), inputs(), () => undefined));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
      await flush();
    });
    expect(hook.current.page?.terms).toHaveLength(1);
    expect(invalidate).toHaveBeenCalledTimes(1);
    hook.unmount();
  });
});

describe('useDictionarySelection', () => {
  it('keeps only ids that still exist in the library it was made in', async () => {
    const hook = await renderHook((snapshot: VocabularySnapshot) => useDictionarySelection(snapshot), snapshotOf({ terms: [term('t1'), term('t2')] }));
    await act(async () => hook.current.choose(['t1', 't2'], true));
    expect([...hook.current.selected]).toEqual(['t1', 't2']);
    await hook.rerender(snapshotOf({ terms: [term('t2')] }));
    expect([...hook.current.selected]).toEqual(['t2']);
    await hook.rerender(snapshotOf({ libraryId: 'account', terms: [term('t2')] }));
    expect(hook.current.selected.size).toBe(0);
    hook.unmount();
  });
});

describe('useBulkDelete', () => {
  it('deletes a word with its aliases under the revision it was prepared on, and undoes exactly those', async () => {
    const snapshot = snapshotOf({ terms: [term('t1')], rules: [alias('r1', 't1'), alias('r2', null)] });
    const sent: { mutation: Record<string, unknown>; revision?: number }[] = [];
    const mutate = async (mutation: Record<string, unknown>, revision?: number) => {
      sent.push({ mutation, revision });
      return true;
    };
    let deleted = 0;
    const hook = await renderHook(() => useBulkDelete(snapshot, mutate, () => deleted++));
    await act(async () => hook.current.prepare(new Set(['t1'])));
    expect(hook.current.pending).toMatchObject({ ids: ['t1', 'r1'], words: 1, corrections: 1, revision: 7 });
    await act(() => hook.current.confirm());
    await act(() => hook.current.undo());
    expect(sent).toEqual([
      { mutation: { kind: 'delete', ids: ['t1', 'r1'] }, revision: 7 },
      { mutation: { kind: 'restore', ids: ['t1', 'r1'] }, revision: undefined },
    ]);
    expect([deleted, hook.current.pending, hook.current.undoIds]).toEqual([1, null, []]);
    hook.unmount();
  });
});

describe('useSavedDictionaryTester', () => {
  it('keeps what was typed while a preview ran, and shows the preview only for the sentence it answers', async () => {
    let answer!: () => void;
    native.on('vocabulary_preview', (a: Record<string, unknown>) => new Promise((resolve) => (answer = () => resolve({ text: String(a.text), revision: 7, warnings: [], changes: [] }))));
    const run = (work: () => Promise<unknown>) => work().then(() => true);
    const hook = await renderHook(() => useSavedDictionaryTester([], run, () => undefined));
    await act(async () => {
      hook.current.setSentence('teh cat');
      hook.current.setLanguage('en');
    });
    let running!: Promise<boolean>;
    await act(async () => {
      running = hook.current.run();
      await flush();
    });
    await act(async () => {
      hook.current.setLanguage('de');
      answer();
      await running;
    });
    expect(hook.current.tester).toMatchObject({ sentence: 'teh cat', language: 'de', preview: null });
    await act(async () => {
      running = hook.current.run();
      await flush();
      answer();
      await running;
    });
    expect(hook.current.tester.preview?.text).toBe('teh cat');
    hook.unmount();
  });
});
