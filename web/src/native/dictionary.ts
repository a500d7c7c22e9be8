/**
 * The dictionary's commands: every reply is checked strictly before any
 * caller sees it, so a malformed record never reaches a store or the
 * screen. The history reads and the correction live here too, since the
 * dictionary's tests and learning work on them.
 */
import { listen, type UnlistenFn } from './bridge';
import { invokeChecked } from './recordChecks';
import type { HistoryPage } from './records';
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

export const INVALID_DICTIONARY_RESPONSE = 'Invalid native dictionary response';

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

/** `invoke`, then `check`; a reply that fails it never reaches the caller. */
export const invokeDictionary = <T>(command: string, args: Record<string, unknown>, check: (v: unknown) => boolean): Promise<T> =>
  invokeChecked<T>(command, args, check, INVALID_DICTIONARY_RESPONSE);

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

/** The native side's word that the active library changed (another window, sync, a sign-in). */
export const onVocabularyChanged = (handler: (payload: unknown) => void): Promise<UnlistenFn> =>
  listen<unknown>('vocabulary-changed', ({ payload }) => handler(payload));

export const onVocabularySyncError = (handler: () => void): Promise<UnlistenFn> => listen('vocabulary-sync-error', () => handler());
