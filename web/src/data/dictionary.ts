/**
 * The dictionary's clients: every reply is checked strictly before it is
 * shown, and an edit is only ever applied to the library and revision the
 * user saw.
 */
import { invoke, listen } from '../native/commands';
import { isObject, type HistoryPage } from '../native/records';
import { trackOutcome } from '../observability/analytics';
import {
  isExportText,
  isSavedFilePath,
  isShortcutReply,
  isStrictHistoryPage,
  isStrictHistoryRecord,
  isVocabularyImportPreview,
  isVocabularyPage,
  isVocabularySnapshot,
  isVocabularySyncEnablePreview,
  isVocabularySyncStatus,
  previewCheck,
  type VocabularyChange,
} from './dictionaryRecords';
import { ResourceStore } from './resourceStore';

export const INVALID_DICTIONARY_RESPONSE = 'Invalid native dictionary response';
export const LIBRARY_CHANGED_BEFORE_START = 'Dictionary library changed before the operation started';
export const LIBRARY_CHANGED_BEFORE_END = 'Dictionary library changed before the operation completed';

// The records' shapes as the views use them; the checks above are the contract.
export interface VocabularyScope {
  language: string | null;
  profileId: string | null;
}
export interface VocabularyContext {
  language: string | null;
  applicationId: string | null;
}
export interface VocabularyPreferences {
  correctionsEnabled: boolean;
  learningEnabled: boolean;
  recognitionHintsEnabled: boolean;
  cloudHintsEnabled: boolean;
  syncEnabled: boolean;
}
export interface VocabularySnapshot {
  revision: number;
  libraryId: string;
  terms: Record<string, unknown>[];
  rules: Record<string, unknown>[];
  profiles: Record<string, unknown>[];
  suggestions: Record<string, unknown>[];
  preferences: VocabularyPreferences;
  migrationWarnings: string[];
  deletedItems: Record<string, unknown>[];
}
export interface VocabularyPreview {
  text: string;
  revision: number;
  warnings: string[];
  changes: VocabularyChange[];
}
export interface VocabularySyncStatus {
  authenticated: boolean;
  enabled: boolean;
  accountId: string | null;
  pending: number;
  lastSyncedAt: string | null;
  error: string | null;
  conflicts: { entityId: string; local: unknown; remote: unknown }[];
}

export const EMPTY_LOCAL_LIBRARY: VocabularySnapshot = {
  revision: 0,
  libraryId: 'local',
  terms: [],
  rules: [],
  suggestions: [],
  profiles: [],
  deletedItems: [],
  migrationWarnings: [],
  preferences: {
    correctionsEnabled: true,
    learningEnabled: true,
    recognitionHintsEnabled: false,
    cloudHintsEnabled: false,
    syncEnabled: false,
  },
};

/** `invoke`, then `check`; a reply that fails it never reaches the caller. */
export async function invokeDictionary<T>(command: string, args: Record<string, unknown>, check: (v: unknown) => boolean): Promise<T> {
  const reply = await invoke(command, args);
  if (!check(reply)) throw new Error(INVALID_DICTIONARY_RESPONSE);
  return reply as T;
}

export const dictionaryClient = {
  snapshot: () => invokeDictionary<VocabularySnapshot>('vocabulary_snapshot', {}, isVocabularySnapshot),
  mutate: (request: Record<string, unknown>) =>
    invokeDictionary<VocabularySnapshot>('vocabulary_mutate', { request }, isVocabularySnapshot),
  preview: (text: string, context: VocabularyContext | null, draftRule: unknown = null) =>
    invokeDictionary<VocabularyPreview>('vocabulary_preview', { text, context, draftRule }, previewCheck(text)),
  importPreview: (content: string, format: string) =>
    invokeDictionary<Record<string, unknown>>('vocabulary_import_preview', { content, format }, isVocabularyImportPreview),
  export: (format: string) => invokeDictionary<string>('vocabulary_export', { format }, isExportText),
  recentHistory: () =>
    invokeDictionary<HistoryPage>('get_history_page', { offset: 0, limit: 5, query: '' }, isStrictHistoryPage),
  getHistoryRecord: (id: string) => invokeDictionary<Record<string, unknown>>('history_record', { id }, isStrictHistoryRecord),
  correctHistory: (request: Record<string, unknown>) =>
    trackOutcome('history_corrected', () =>
      invokeDictionary<Record<string, unknown>>('history_correct', { request }, isStrictHistoryRecord),
    ),
  getCorrectionShortcut: () => invokeDictionary<string | null>('get_correction_shortcut', {}, isShortcutReply),
  setCorrectionShortcut: (shortcut: string | null) =>
    invokeDictionary<string | null>('set_correction_shortcut', { shortcut }, isShortcutReply),
};

const syncStatus = (command: string, args: Record<string, unknown> = {}) =>
  invokeDictionary<VocabularySyncStatus>(command, args, isVocabularySyncStatus);

export const dictionarySyncClient = {
  status: () => syncStatus('vocabulary_sync_status'),
  enablePreview: () =>
    invokeDictionary<{ localTermCount: number; localRuleCount: number; localProfileCount: number }>(
      'vocabulary_sync_enable_preview',
      {},
      isVocabularySyncEnablePreview,
    ),
  enable: (copyLocal: boolean, expectedAccountId: string) => syncStatus('vocabulary_sync_enable', { copyLocal, expectedAccountId }),
  now: (expectedAccountId: string) => syncStatus('vocabulary_sync_now', { expectedAccountId }),
  disable: (expectedAccountId: string) => syncStatus('vocabulary_sync_disable', { expectedAccountId }),
  resolve: (entityId: string, choice: string, expectedAccountId: string, expectedRemoteRevision: number | null) =>
    syncStatus('vocabulary_sync_resolve', { entityId, choice, expectedAccountId, expectedRemoteRevision }),
};

export const queryDictionary = (request: Record<string, unknown>) =>
  invokeDictionary<Record<string, unknown>>('vocabulary_query', { request }, isVocabularyPage);

export const exportDictionaryFile = (format: string) =>
  invokeDictionary<string | null>('vocabulary_export_file', { format }, isSavedFilePath);

export const previewDictionary = (text: string, context: VocabularyContext | null, draftRule: unknown = null) =>
  dictionaryClient.preview(text, context, draftRule);
export const importDictionaryPreview = dictionaryClient.importPreview;
export const exportDictionary = dictionaryClient.export;

/** The five newest dictations, each previewed under the draft rule. */
export async function previewRecentHistory(context: VocabularyContext | null, draftRule: unknown) {
  const page = await dictionaryClient.recentHistory();
  return Promise.all(
    page.records.map(async (record) => ({
      id: record.id,
      timestamp: record.timestamp,
      preview: await dictionaryClient.preview(record.raw_text ?? record.text, context, draftRule),
    })),
  );
}

// Grows when the cached library is reset or its watcher ends: work begun
// under one library is never applied under another.
let libraryGeneration = 0;

async function readDictionary(): Promise<VocabularySnapshot> {
  const generation = libraryGeneration;
  const reply = await dictionaryClient.snapshot();
  const current = dictionaryResource.getSnapshot().data;
  if (generation !== libraryGeneration) return current;
  if (reply.libraryId !== current.libraryId || reply.revision >= current.revision) return reply;
  return current;
}

export const dictionaryResource = new ResourceStore<VocabularySnapshot>(readDictionary, EMPTY_LOCAL_LIBRARY);

export function resetDictionaryResource(): void {
  libraryGeneration += 1;
  dictionaryResource.update(EMPTY_LOCAL_LIBRARY);
  void dictionaryResource.invalidate();
}

export async function mutateDictionary(
  mutation: Record<string, unknown>,
  expectedRevision?: number,
  expectedLibraryId?: string,
): Promise<VocabularySnapshot> {
  const cached = dictionaryResource.getSnapshot().data;
  const libraryId = expectedLibraryId ?? cached.libraryId;
  const revision = expectedRevision ?? cached.revision;
  if (libraryId !== cached.libraryId) throw new Error(LIBRARY_CHANGED_BEFORE_START);
  const generation = libraryGeneration;
  const reply = await trackOutcome('dictionary_changed', () =>
    dictionaryClient.mutate({ operationId: crypto.randomUUID(), expectedRevision: revision, expectedLibraryId: libraryId, mutation }),
  );
  if (generation !== libraryGeneration || reply.libraryId !== libraryId) throw new Error(LIBRARY_CHANGED_BEFORE_END);
  const now = dictionaryResource.getSnapshot().data;
  if (reply.libraryId === now.libraryId && reply.revision >= now.revision) dictionaryResource.update(reply);
  return reply;
}

let vocabularyListener: { unlisten: (() => Promise<void>) | null; stopped: boolean } | null = null;

export function startVocabularySync(): void {
  if (vocabularyListener) return;
  const mine: { unlisten: (() => Promise<void>) | null; stopped: boolean } = { unlisten: null, stopped: false };
  vocabularyListener = mine;
  listen<unknown>('vocabulary-changed', ({ payload }) => {
    if (vocabularyListener !== mine || !isObject(payload)) return;
    const cached = dictionaryResource.getSnapshot().data;
    if (payload.libraryChanged === true) {
      if (payload.libraryId === cached.libraryId) void dictionaryResource.invalidate();
      else resetDictionaryResource();
    } else if (Number.isSafeInteger(payload.revision) && (payload.revision as number) > cached.revision) {
      void dictionaryResource.invalidate();
    }
  }).then(
    (unlisten) => {
      if (mine.stopped) void unlisten().catch(() => undefined);
      else mine.unlisten = unlisten;
    },
    (error) => {
      console.error('Could not synchronize the dictionary:', error);
      if (vocabularyListener === mine) vocabularyListener = null;
    },
  );
}

export function stopVocabularySync(): void {
  libraryGeneration += 1;
  const current = vocabularyListener;
  vocabularyListener = null;
  if (!current) return;
  current.stopped = true;
  void current.unlisten?.().catch(() => undefined);
}
