/**
 * The native dictionary as the fake bridge answers it: one library in
 * memory with a revision, the query paging, and the mutations refused
 * when their revision or library is not the current one. It stands in
 * for the native store, which these browser tests cannot run.
 */
import { Refusal, type FakeWindow } from './harness';

type Rec = Record<string, unknown>;

export const term = (id: string, spelling: string, patch: Rec = {}) => ({
  id,
  preferredSpelling: spelling,
  category: null,
  scope: { language: null, profileId: null },
  enabled: true,
  recognitionHint: true,
  priority: false,
  createdAt: '2026-12-01T00:00:00Z',
  updatedAt: '2026-12-01T00:00:00Z',
  ...patch,
});

export const rule = (id: string, original: string, replacement: string, patch: Rec = {}) => ({
  id,
  termId: null,
  name: `${original} → ${replacement}`,
  original,
  replacement,
  scope: { language: null, profileId: null },
  matchMode: 'normalizedPhrase',
  caseSensitive: false,
  protectStructuredText: true,
  enabled: true,
  provenance: 'manual',
  createdAt: '2026-12-01T00:00:00Z',
  updatedAt: '2026-12-01T00:00:00Z',
  ...patch,
});

export interface Library {
  revision: number;
  libraryId: string;
  terms: Rec[];
  rules: Rec[];
  profiles: Rec[];
  suggestions: Rec[];
  deletedItems: Rec[];
  preferences: Rec;
  migrationWarnings: string[];
  deleted: Rec[];
}

export function library(patch: Partial<Library> = {}): Library {
  return {
    revision: 7,
    libraryId: 'local',
    terms: [],
    rules: [],
    profiles: [],
    suggestions: [],
    deletedItems: [],
    preferences: { correctionsEnabled: true, learningEnabled: true, recognitionHintsEnabled: false, cloudHintsEnabled: false, syncEnabled: false },
    migrationWarnings: [],
    deleted: [],
    ...patch,
  };
}

export const snapshotOf = (lib: Library) => {
  const { deleted: _deleted, ...rest } = lib;
  return structuredClone(rest);
};

let nextId = 1000;

function apply(lib: Library, mutation: Rec): void {
  const ids = new Set((mutation.ids as string[] | undefined) ?? []);
  switch (mutation.kind) {
    case 'setEnabled':
      for (const item of [...lib.terms, ...lib.rules]) if (ids.has(item.id as string)) item.enabled = mutation.enabled;
      break;
    case 'delete':
      for (const list of [lib.terms, lib.rules]) {
        for (const item of list.filter((i) => ids.has(i.id as string))) {
          lib.deleted.push(item);
          lib.deletedItems.push({ id: item.id, kind: 'termId' in item ? 'rule' : 'term', label: String(item.preferredSpelling ?? item.original), deletedAt: '2026-12-17T08:00:00Z' });
        }
      }
      lib.terms = lib.terms.filter((i) => !ids.has(i.id as string));
      lib.rules = lib.rules.filter((i) => !ids.has(i.id as string));
      break;
    case 'restore':
      for (const item of lib.deleted.filter((i) => ids.has(i.id as string))) ('termId' in item ? lib.rules : lib.terms).push(item);
      lib.deleted = lib.deleted.filter((i) => !ids.has(i.id as string));
      lib.deletedItems = lib.deletedItems.filter((i) => !ids.has(i.id as string));
      break;
    case 'saveWord': {
      const word = { ...(mutation.term as Rec) };
      if (word.id === '') word.id = `t${nextId++}`;
      lib.terms = [...lib.terms.filter((t) => t.id !== word.id), word];
      lib.rules = lib.rules.filter((r) => r.termId !== word.id);
      for (const alias of mutation.aliases as string[]) lib.rules.push(rule(`r${nextId++}`, alias, word.preferredSpelling as string, { termId: word.id }));
      break;
    }
    case 'upsertRule': {
      const r = { ...(mutation.rule as Rec) };
      if (r.id === '') r.id = `r${nextId++}`;
      lib.rules = [...lib.rules.filter((x) => x.id !== r.id), r];
      break;
    }
    case 'setPreferences':
      lib.preferences = mutation.preferences as Rec;
      break;
    case 'upsertProfile': {
      const p = { ...(mutation.profile as Rec) };
      if (p.id === '') p.id = `p${nextId++}`;
      lib.profiles = [...lib.profiles.filter((x) => x.id !== p.id), p];
      break;
    }
    case 'import':
      lib.terms.push(...(mutation.terms as Rec[]));
      lib.rules.push(...(mutation.rules as Rec[]));
      break;
    case 'clearLearnedData':
    case 'reviewSuggestion':
      lib.suggestions = lib.suggestions.filter((s) => s.id !== mutation.id);
      break;
  }
}

/** Answers the dictionary commands of `window` from `lib`, which the test may change behind the page's back. */
export function serveDictionary(window: FakeWindow, lib: Library) {
  window.on('vocabulary_snapshot', () => snapshotOf(lib));
  window.on('vocabulary_query', (args: Rec) => {
    const request = args.request as Rec;
    const search = String(request.search ?? '').toLowerCase();
    const matches = (item: Rec) =>
      (request.enabled === null || item.enabled === request.enabled) &&
      JSON.stringify([item.preferredSpelling, item.original, item.replacement, item.category]).toLowerCase().includes(search);
    const offset = Number(request.offset);
    const limit = Number(request.limit);
    const page = (items: Rec[]) => ({ total: items.length, items: items.slice(offset, offset + limit), nextOffset: offset + limit < items.length ? offset + limit : null });
    const base = { libraryId: lib.libraryId, revision: lib.revision, terms: [] as Rec[], rules: [] as Rec[], suggestions: [] as Rec[], deletedItems: [] as Rec[] };
    if (request.view === 'words') {
      const p = page(lib.terms.filter(matches));
      const ids = new Set(p.items.map((t) => t.id));
      return { ...base, total: p.total, nextOffset: p.nextOffset, terms: p.items, rules: lib.rules.filter((r) => ids.has(r.termId)) };
    }
    if (request.view === 'corrections') {
      const p = page(lib.rules.filter(matches));
      return { ...base, total: p.total, nextOffset: p.nextOffset, rules: p.items };
    }
    if (request.view === 'review') {
      const p = page(lib.suggestions);
      return { ...base, total: p.total, nextOffset: p.nextOffset, suggestions: p.items };
    }
    const p = page(lib.deletedItems);
    return { ...base, total: p.total, nextOffset: p.nextOffset, deletedItems: p.items };
  });
  window.on('vocabulary_mutate', (args: Rec) => {
    const request = args.request as Rec;
    if (request.expectedLibraryId !== lib.libraryId) return new Refusal('Dictionary library changed');
    if (request.expectedRevision !== lib.revision) return new Refusal(`Dictionary revision conflict: expected ${request.expectedRevision}, current ${lib.revision}`);
    apply(lib, request.mutation as Rec);
    lib.revision += 1;
    return snapshotOf(lib);
  });
  const mutations = () => window.callsOf('vocabulary_mutate').map((a) => (a.request as Rec).mutation as Rec);
  return { mutations };
}
