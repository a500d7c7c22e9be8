import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installFakeNative, type FakeNative } from '../testing/fakeNative';
import { historyPage, historyRecord, vocabularyRule, vocabularyTerm } from '../testing/records';
import { dictionaryResource, EMPTY_LOCAL_LIBRARY, mutateDictionary, resetDictionaryResource, startVocabularySync, stopVocabularySync } from './dictionary';
import { dictionaryClient, dictionarySyncClient, exportDictionaryFile } from '../native/dictionary';
import { previewBytesMatch } from '../native/dictionaryRecords';
import { historyActions, historyPageResource, historyParams, setHistoryQuery, stopHistorySync } from './history';

let native: FakeNative;
beforeEach(() => {
  native = installFakeNative();
  native.on('capture_analytics', null);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  stopVocabularySync();
  stopHistorySync();
  native.uninstall();
  vi.restoreAllMocks();
});

const term = (id: string) => vocabularyTerm(id);
const rule = (id: string) => vocabularyRule(id);
const library = (patch: Record<string, unknown> = {}) => ({ ...structuredClone(EMPTY_LOCAL_LIBRARY), terms: [term('t1')], rules: [rule('r1')], ...patch });

const SYNC = { authenticated: true, enabled: true, accountId: 'acc-1', pending: 0, lastSyncedAt: null, error: null, conflicts: [] };

describe('strict reply checks', () => {
  const refused = 'Invalid native dictionary response';
  it.each([
    ['a snapshot whose term and rule share an id', () => dictionaryClient.snapshot(), 'vocabulary_snapshot', library({ rules: [rule('t1')] })],
    ['a snapshot whose term id is 129 characters', () => dictionaryClient.snapshot(), 'vocabulary_snapshot', library({ terms: [term('x'.repeat(129))] })],
    ['a snapshot with a NUL in a spelling', () => dictionaryClient.snapshot(), 'vocabulary_snapshot', library({ terms: [{ ...term('t1'), preferredSpelling: 'a\0b' }] })],
    ['a rule of an unknown match mode', () => dictionaryClient.snapshot(), 'vocabulary_snapshot', library({ rules: [{ ...rule('r1'), matchMode: 'regex' }] })],
    ['a sync status authenticated with an empty account id', () => dictionarySyncClient.status(), 'vocabulary_sync_status', { ...SYNC, accountId: '' }],
    ['a sync status signed out but enabled', () => dictionarySyncClient.status(), 'vocabulary_sync_status', { ...SYNC, authenticated: false, accountId: null }],
    ['a sync conflict whose remote rule lacks its name', () => dictionarySyncClient.status(), 'vocabulary_sync_status', {
      ...SYNC,
      conflicts: [{ entityId: 'r1', local: null, remote: { entityId: 'r1', kind: 'rule', revision: 1, deleted: false, updatedAt: 'now', cursor: 'c', data: (({ name: _n, id: _i, ...rest }) => rest)(rule('r1')) } }],
    }],
    ['a history page of 101 records', () => dictionaryClient.recentHistory(), 'get_history_page', historyPage({ records: Array.from({ length: 101 }, (_, i) => historyRecord({ id: `h${i}` })) })],
    ['a correction shortcut of 101 characters', () => dictionaryClient.getCorrectionShortcut(), 'get_correction_shortcut', 'K'.repeat(101)],
  ])('refuse %s', async (_what, call, command, reply) => {
    native.on(command, reply);
    await expect(call()).rejects.toThrow(refused);
  });

  it.each([
    ['a well-formed snapshot', () => dictionaryClient.snapshot(), 'vocabulary_snapshot', library()],
    ['a sync status of a signed-out user', () => dictionarySyncClient.status(), 'vocabulary_sync_status', { ...SYNC, authenticated: false, enabled: false, accountId: null }],
    ['a cancelled save dialog', () => exportDictionaryFile('csv'), 'vocabulary_export_file', null],
  ])('accept %s', async (_what, call, command, reply) => {
    native.on(command, reply);
    await expect(call()).resolves.toEqual(reply);
  });
});

describe('the preview byte check', () => {
  // "café au lait": é is two bytes (3..5), so "au" is bytes 6..8.
  const input = 'café au lait';
  const change = (patch: Record<string, unknown>) => ({ ruleId: 'r1', sourceStart: 0, sourceEnd: 4, outputStart: 0, outputEnd: 4, original: 'caf', replacement: 'CAF', ...patch });
  it.each([
    ['exact changes in order', 'CAFé au lait', [change({ sourceEnd: 3, outputEnd: 3 }), change({ sourceStart: 6, sourceEnd: 8, outputStart: 6, outputEnd: 8, original: 'au', replacement: 'au' })], true],
    ['a change that cuts é in two', 'CAFé au lait', [change({ sourceEnd: 4, outputEnd: 4, original: 'caf', replacement: 'CAF' })], false],
    ['a change overlapping the previous one', 'café au lait', [change({ sourceStart: 6, sourceEnd: 8, outputStart: 6, outputEnd: 8, original: 'au', replacement: 'au' }), change({ sourceStart: 7, sourceEnd: 8, outputStart: 8, outputEnd: 9, original: 'u', replacement: ' ' })], false],
    ['a change beyond the text', 'café au lait', [change({ sourceStart: 12, sourceEnd: 20, outputStart: 0, outputEnd: 0, original: 'x', replacement: '' })], false],
    ['a replacement that is not what the output holds', 'CAFé au lait', [change({ sourceEnd: 3, outputEnd: 3, replacement: 'Caf' })], false],
  ])('%s: %s', (_what, output, changes, ok) => {
    expect(previewBytesMatch(input, { text: output, changes })).toBe(ok);
  });

  it('refuses the whole preview reply', async () => {
    native.on('vocabulary_preview', { text: 'CAFé au lait', revision: 1, warnings: [], changes: [change({})] });
    await expect(dictionaryClient.preview(input, null)).rejects.toThrow('Invalid native dictionary response');
  });
});

describe('the cached library', () => {
  beforeEach(async () => {
    resetDictionaryResource();
    native.on('vocabulary_snapshot', library({ revision: 4, libraryId: 'acc-1' }));
    await dictionaryResource.refresh();
  });

  it('applies a mutation to the library and revision the user saw', async () => {
    native.on('vocabulary_mutate', (args: Record<string, any>) => {
      expect(args.request).toMatchObject({ expectedRevision: 4, expectedLibraryId: 'acc-1', mutation: { kind: 'addTerm' } });
      return library({ revision: 5, libraryId: 'acc-1' });
    });
    await mutateDictionary({ kind: 'addTerm' });
    expect(dictionaryResource.getSnapshot().data.revision).toBe(5);
    await expect(mutateDictionary({ kind: 'addTerm' }, 5, 'local')).rejects.toThrow('Dictionary library changed before the operation started');
  });

  it('a library switch while a mutation is in flight keeps its reply out', async () => {
    let answer: (v: unknown) => void = () => undefined;
    native.on('vocabulary_mutate', () => new Promise((resolve) => (answer = resolve)));
    const pending = mutateDictionary({ kind: 'addTerm' });
    await flush();
    resetDictionaryResource();
    answer(library({ revision: 5, libraryId: 'acc-1' }));
    await expect(pending).rejects.toThrow('Dictionary library changed before the operation completed');
    expect(dictionaryResource.getSnapshot().data.revision).not.toBe(5);
  });

  it('follows vocabulary-changed: newer revisions reread, a library switch shows the empty library first', async () => {
    const unsubscribe = dictionaryResource.subscribe(() => undefined);
    startVocabularySync();
    await flush();
    const reads = () => native.callsOf('vocabulary_snapshot').length;
    const before = reads();
    native.emit('vocabulary-changed', { revision: 4 });
    await flush();
    expect(reads()).toBe(before);
    native.emit('vocabulary-changed', { revision: 5 });
    await flush();
    expect(reads()).toBe(before + 1);
    let answer: (v: unknown) => void = () => undefined;
    native.on('vocabulary_snapshot', () => new Promise((resolve) => (answer = resolve)));
    native.emit('vocabulary-changed', { libraryChanged: true, libraryId: 'local' });
    await flush();
    expect(dictionaryResource.getSnapshot().data).toEqual(EMPTY_LOCAL_LIBRARY);
    answer(library({ revision: 1, libraryId: 'local' }));
    await flush();
    expect(dictionaryResource.getSnapshot().data).toMatchObject({ libraryId: 'local', revision: 1 });
    unsubscribe();
  });
});

describe('history', () => {
  it('after deleting the only record of the last page, shows the page before it; with none left, offset 0', async () => {
    let total = 101;
    native.on('get_history_page', (args: Record<string, any>) =>
      historyPage({ total, records: (args.offset as number) < total ? [historyRecord()] : [], nextOffset: null }),
    );
    native.on('get_statistics_snapshot', { revision: 1, streak: 0, stats: { total_words: 0, total_seconds: 0, total_sessions: 0, first_used: null, last_used: null } });
    native.on('delete_history_record', null);
    const unsubscribe = historyPageResource.subscribe(() => undefined);
    setHistoryQuery(100);
    await flush(60);
    total = 100;
    await historyActions.remove('h1');
    await flush(60);
    expect(historyParams().offset).toBe(0);
    expect(historyPageResource.getSnapshot().data.offset).toBe(0);
    const offsets = native.callsOf('get_history_page').map((a) => a.offset);
    expect(offsets.slice(-2)).toEqual([100, 0]);
    unsubscribe();
  });

  it('sends the first 500 characters of a longer query, and ignores an offset that is no count', () => {
    setHistoryQuery(0, 'x'.repeat(600));
    expect(historyParams().query).toHaveLength(500);
    setHistoryQuery(-1, 'y');
    setHistoryQuery(1.5, 'y');
    expect(historyParams()).toEqual({ offset: 0, query: 'x'.repeat(500) });
  });

  it('a failed delete leaves the cached page untouched', async () => {
    native.fail('delete_history_record', 'Record not found');
    historyPageResource.update((page) => ({ ...page, records: [historyRecord()] as never, total: 1 }));
    await expect(historyActions.remove('h1')).rejects.toBe('Record not found');
    expect(historyPageResource.getSnapshot().data.records).toHaveLength(1);
  });
});
