/**
 * Strict checks of the dictionary, sync and correction replies: lengths,
 * counts and list sizes are bounded, and one bad field refuses the whole
 * reply before anything is shown.
 */
import { bool, count, isObj, list, oneOf, optional, record, text, textOrNull, type Check } from './recordChecks';

type Rec = Record<string, unknown>;

const TEXT_64 = text(64);
const TEXT_128 = text(128);

export const isVocabularyScope = record({ language: textOrNull(35), profileId: textOrNull(128) });
export const isVocabularyContext = record({ language: textOrNull(35), applicationId: textOrNull(1024) });

export const isVocabularyTerm = record({
  id: TEXT_128,
  preferredSpelling: text(),
  category: textOrNull(128),
  scope: isVocabularyScope,
  enabled: bool,
  recognitionHint: bool,
  priority: bool,
  createdAt: TEXT_64,
  updatedAt: TEXT_64,
});

export const isVocabularyRule = record({
  id: TEXT_128,
  termId: textOrNull(128),
  name: text(),
  original: text(),
  replacement: text(),
  scope: isVocabularyScope,
  matchMode: oneOf('literal', 'normalizedPhrase'),
  caseSensitive: bool,
  protectStructuredText: bool,
  enabled: bool,
  provenance: TEXT_128,
  createdAt: TEXT_64,
  updatedAt: TEXT_64,
});

export const isVocabularyProfile = record({ id: TEXT_128, name: text(), applicationIds: list(128, text(1024)) });

export const isVocabularyPreferences = record({
  correctionsEnabled: bool,
  learningEnabled: bool,
  recognitionHintsEnabled: bool,
  cloudHintsEnabled: bool,
  syncEnabled: bool,
});

const isVocabularyEvidence: Check = (v) =>
  record({
    historyId: TEXT_128,
    sentence: text(120000),
    original: text(120000),
    replacement: text(),
    sourceStart: count(120000),
    sourceEnd: count(120000),
    model: textOrNull(256),
    context: isVocabularyContext,
    explicitCorrection: bool,
    observedAt: TEXT_64,
  })(v) && ((v as Rec).sourceEnd as number) >= ((v as Rec).sourceStart as number);

export const isVocabularySuggestion = record({
  id: TEXT_128,
  original: text(),
  replacement: text(),
  scope: isVocabularyScope,
  state: oneOf('pending', 'accepted', 'ignored', 'dismissed', 'snoozed'),
  distinctDictations: count(),
  occurrences: count(),
  explicitCorrections: count(),
  lastSeen: TEXT_64,
  snoozedUntil: textOrNull(64),
  evidence: list(10, isVocabularyEvidence),
});

export const isVocabularyDeletedItem = record({
  id: TEXT_128,
  kind: oneOf('term', 'rule', 'profile'),
  label: text(2048),
  deletedAt: TEXT_64,
});

/** One id space across terms, rules and profiles. */
function uniqueIds(...lists: unknown[][]): boolean {
  const seen = new Set<unknown>();
  for (const items of lists) {
    for (const item of items) {
      const id = (item as Rec).id;
      if (seen.has(id)) return false;
      seen.add(id);
    }
  }
  return true;
}

export const isVocabularySnapshot: Check = (v) =>
  record({
    revision: count(),
    libraryId: TEXT_128,
    terms: list(10000, isVocabularyTerm),
    rules: list(10000, isVocabularyRule),
    profiles: list(128, isVocabularyProfile),
    suggestions: list(10000, isVocabularySuggestion),
    preferences: isVocabularyPreferences,
    migrationWarnings: list(20000, text(2048)),
    deletedItems: list(20000, isVocabularyDeletedItem),
  })(v) && uniqueIds((v as Rec).terms as unknown[], (v as Rec).rules as unknown[], (v as Rec).profiles as unknown[]);

export const isVocabularyChange: Check = (v) =>
  record({
    ruleId: TEXT_128,
    sourceStart: count(120000),
    sourceEnd: count(120000),
    outputStart: count(1000000),
    outputEnd: count(1000000),
    original: text(120000),
    replacement: text(),
  })(v) &&
  ((v as Rec).sourceEnd as number) > ((v as Rec).sourceStart as number) &&
  ((v as Rec).outputEnd as number) >= ((v as Rec).outputStart as number);

const utf8 = new TextEncoder();
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

function decodes(bytes: Uint8Array, start: number, end: number, expected: string): boolean {
  if (end > bytes.length) return false;
  try {
    return strictUtf8.decode(bytes.subarray(start, end)) === expected;
  } catch {
    return false;
  }
}

/** Every change names, in order and without overlap, exactly its bytes in the input and in the output. */
export function previewBytesMatch(input: string, preview: { text: string; changes: VocabularyChange[] }): boolean {
  const source = utf8.encode(input);
  const output = utf8.encode(preview.text);
  let sourceEnd = 0;
  let outputEnd = 0;
  for (const change of preview.changes) {
    if (change.sourceStart < sourceEnd || change.outputStart < outputEnd) return false;
    if (!decodes(source, change.sourceStart, change.sourceEnd, change.original)) return false;
    if (!decodes(output, change.outputStart, change.outputEnd, change.replacement)) return false;
    sourceEnd = change.sourceEnd;
    outputEnd = change.outputEnd;
  }
  return true;
}

export interface VocabularyChange {
  ruleId: string;
  sourceStart: number;
  sourceEnd: number;
  outputStart: number;
  outputEnd: number;
  original: string;
  replacement: string;
}

export const previewCheck = (input: string): Check => (v) =>
  record({
    text: text(1000000),
    revision: count(),
    warnings: list(100, text(2048)),
    changes: list(60000, isVocabularyChange),
  })(v) && previewBytesMatch(input, v as { text: string; changes: VocabularyChange[] });

export const isVocabularyImportPreview = record({
  terms: list(10000, isVocabularyTerm),
  rules: list(10000, isVocabularyRule),
  profiles: list(128, isVocabularyProfile),
  warnings: list(20000, text(2048)),
});

export const isStrictHistoryRecord = record({
  id: TEXT_128,
  text: text(1000000),
  raw_text: textOrNull(120000),
  corrected_text: optional(text(1000000)),
  corrected_at: optional(TEXT_64),
  correction_operation_id: optional(TEXT_128),
  correction_request_hash: optional(TEXT_128),
  dictionary_context: optional(isVocabularyContext),
  dictionary_library: optional(TEXT_128),
  dictionary_revision: optional(count()),
  dictionary_trace: optional(list(60000, isVocabularyChange)),
  word_count: count(),
  duration_seconds: count(),
  transcription_ms: (v) => v === null || count()(v),
  model: textOrNull(256),
  timestamp: TEXT_64,
});

export const isStrictHistoryPage = record({
  revision: count(),
  total: count(),
  nextOffset: (v) => v === null || count()(v),
  records: list(100, isStrictHistoryRecord),
});

const ENTITY_FIELDS = { entityId: TEXT_128, kind: oneOf('term', 'rule', 'profile'), revision: count(4294967295), deleted: bool, updatedAt: TEXT_64, cursor: TEXT_64 };

export const isSyncEntity: Check = (v) => {
  if (!record(ENTITY_FIELDS)(v)) return false;
  const entity = v as Rec;
  if (entity.deleted) return entity.data === null || isObj(entity.data);
  if (!isObj(entity.data)) return false;
  const data: Rec = { ...entity.data, id: entity.entityId, createdAt: entity.updatedAt, updatedAt: entity.updatedAt };
  if (entity.kind === 'term') return isVocabularyTerm(data);
  if (entity.kind === 'rule') return isVocabularyRule(data);
  return text()(data.name);
};

const isConflict = record({
  entityId: TEXT_128,
  local: (v) => v === null || isSyncEntity(v),
  remote: (v) => v === null || isSyncEntity(v),
});

export const isVocabularySyncStatus: Check = (v) => {
  const shape = record({
    authenticated: bool,
    enabled: bool,
    accountId: textOrNull(128),
    pending: count(30000),
    lastSyncedAt: textOrNull(64),
    error: textOrNull(2048),
    conflicts: list(30000, isConflict),
  });
  if (!shape(v)) return false;
  const status = v as Rec;
  if (status.authenticated) return typeof status.accountId === 'string' && status.accountId.length > 0;
  return status.accountId === null && status.enabled === false;
};

export const isVocabularySyncEnablePreview = record({
  localTermCount: count(10000),
  localRuleCount: count(10000),
  localProfileCount: count(128),
});

export const isVocabularyPage = record({
  libraryId: TEXT_128,
  revision: count(),
  total: count(20000),
  nextOffset: (v) => v === null || count(20000)(v),
  terms: list(100, isVocabularyTerm),
  rules: list(10000, isVocabularyRule),
  suggestions: list(100, isVocabularySuggestion),
  deletedItems: list(100, isVocabularyDeletedItem),
});

export const isShortcutReply: Check = (v) => v === null || text(100)(v);
export const isExportText: Check = text(8000000);
export const isSavedFilePath: Check = (v) => v === null || text(4096)(v);
