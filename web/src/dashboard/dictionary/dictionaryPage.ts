/** The Dictionary page's rules that need no screen: paging, rows, bulk deletion and the review count. */
import type { VocabularySnapshot } from '../../native/dictionary';
import type { Suggestion } from './SuggestionReview';
import type { Rule, Term } from './dictionaryText';

export const PAGE_SIZE = 50;
export const MUTATION_FAILED =
  'Could not save this change. Your dictionary is preserved. Refresh to review changes from another window, then try again.';
export const QUERY_FAILED = 'Could not load this dictionary page. Refresh the dictionary and try again.';
export const OPEN_FAILED =
  'Could not open the dictionary. Existing data has not been replaced. Retry or restore a dictionary backup after resolving the storage error.';
export const PREVIEW_FAILED = 'Could not preview this text. Try again.';

export type Tab = 'words' | 'corrections' | 'review';
export type Filter = 'all' | 'active' | 'paused';
export type Sort = 'name' | 'recent';

/** One reply of the page query. */
export interface QueryPage {
  libraryId: string;
  revision: number;
  total: number;
  nextOffset: number | null;
  terms: Term[];
  rules: Rule[];
  suggestions: Suggestion[];
  deletedItems: { id: string; kind: string; label: string; deletedAt: string }[];
}

export interface EntryRow {
  id: string;
  /** The row's name for assistive technology and its buttons. */
  label: string;
  /** What the row shows as its title: the word, or a correction's two phrases, each in its own direction. */
  phrases: [string] | [string, string];
  description: string;
  enabled: boolean;
}

export function lastPageIndex(total: number): number {
  return Math.max(0, Math.ceil(total / PAGE_SIZE) - 1);
}

export function pagerText(index: number, total: number): string {
  return `${index * PAGE_SIZE + 1}–${Math.min((index + 1) * PAGE_SIZE, total)} of ${total}`;
}

/** The rows of the words or corrections tab for one page. */
export function entryRows(page: QueryPage | null, tab: Tab): EntryRow[] {
  if (!page) return [];
  if (tab === 'words')
    return page.terms.map((term) => {
      const aliases = page.rules.filter((r) => r.termId === term.id).map((r) => r.original);
      return { id: term.id, label: term.preferredSpelling, phrases: [term.preferredSpelling], description: aliases.length ? aliases.join(', ') : 'Recognition word · no aliases', enabled: term.enabled };
    });
  return page.rules.map((rule) => ({
    id: rule.id,
    label: `${rule.original} → ${rule.replacement}`,
    phrases: [rule.original, rule.replacement],
    description: rule.name,
    enabled: rule.enabled,
  }));
}

/** The ids one bulk delete removes: the chosen words, then the corrections chosen or belonging to them. */
export function deletionFor(selected: Set<string>, snapshot: VocabularySnapshot) {
  const terms = (snapshot.terms as unknown as Term[]).filter((t) => selected.has(t.id));
  const termIds = new Set(terms.map((t) => t.id));
  const rules = (snapshot.rules as unknown as Rule[]).filter((r) => selected.has(r.id) || (r.termId !== null && termIds.has(r.termId)));
  return { ids: [...terms.map((t) => t.id), ...rules.map((r) => r.id)], words: terms.length, corrections: rules.length };
}

export function pausedLegacyRules(snapshot: VocabularySnapshot): Rule[] {
  return (snapshot.rules as unknown as Rule[]).filter((r) => !r.enabled && r.provenance.includes('legacy'));
}

export function reviewCount(snapshot: VocabularySnapshot): number {
  const pending = snapshot.suggestions.filter((s) => s.state === 'pending').length;
  return pending + pausedLegacyRules(snapshot).length;
}
