/** The dictionary views' rules that need no screen: acronyms, aliases, previews and conflict sides. */
import type { VocabularyChange } from '../../native/dictionaryRecords';

type Rec = Record<string, unknown>;

/** One to three letters (any script), all upper case; other characters do not count. */
export function isShortAcronym(phrase: string): boolean {
  const letters = [...phrase].filter((ch) => /\p{L}/u.test(ch));
  return letters.length >= 1 && letters.length <= 3 && letters.every((ch) => /\p{Lu}/u.test(ch));
}

/** The lines of an aliases text, trimmed, without empty lines or exact duplicates. */
export function aliasList(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const line of text.split(/\r?\n/)) {
    const alias = line.trim();
    if (alias === '' || seen.has(alias)) continue;
    seen.add(alias);
    out.push(alias);
  }
  return out;
}

export const nonEmptyLines = (text: string) =>
  text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');

export interface PreviewSegment {
  text: string;
  change: VocabularyChange | null;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** The preview text cut at the changes' UTF-8 byte offsets, each changed span marked. */
export function previewSegments(text: string, changes: VocabularyChange[]): PreviewSegment[] {
  const bytes = encoder.encode(text);
  const out: PreviewSegment[] = [];
  let cursor = 0;
  for (const change of changes) {
    if (change.outputStart > cursor) out.push({ text: decoder.decode(bytes.subarray(cursor, change.outputStart)), change: null });
    out.push({ text: decoder.decode(bytes.subarray(change.outputStart, change.outputEnd)), change });
    cursor = change.outputEnd;
  }
  if (cursor < bytes.length) out.push({ text: decoder.decode(bytes.subarray(cursor)), change: null });
  return out;
}

export const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

const onOff = (v: boolean) => (v ? 'On' : 'Off');

/** The label and value pairs that describe one side of a sync conflict. */
export function describeEntity(side: Rec | null | undefined, profiles: { id: string; name: string }[]): [string, string][] {
  if (!side || side.deleted === true || typeof side.data !== 'object' || side.data === null) return [['Status', 'Deleted']];
  const data = side.data as Rec;
  const out: [string, string][] = [];
  const textField = (label: string, key: string) => typeof data[key] === 'string' && out.push([label, data[key] as string]);
  const boolField = (label: string, key: string) => typeof data[key] === 'boolean' && out.push([label, onOff(data[key] as boolean)]);
  if (side.kind === 'term') {
    textField('Preferred spelling', 'preferredSpelling');
    textField('Category', 'category');
    boolField('Recognition hint', 'recognitionHint');
    boolField('Prioritized', 'priority');
  } else if (side.kind === 'rule') {
    textField('Rule name', 'name');
    textField('Misheard phrase', 'original');
    textField('Preferred spelling', 'replacement');
    boolField('Match capitalization', 'caseSensitive');
    boolField('Protect links and code', 'protectStructuredText');
    out.push(['Spacing', data.matchMode === 'literal' ? 'Exact' : 'Allow repeated spaces']);
  } else if (side.kind === 'profile') {
    textField('Profile name', 'name');
  }
  boolField('Enabled', 'enabled');
  if (typeof data.scope === 'object' && data.scope !== null) {
    const scope = data.scope as Rec;
    out.push(['Language', typeof scope.language === 'string' ? scope.language : 'All languages']);
    const profileId = scope.profileId;
    out.push([
      'Applications',
      typeof profileId === 'string' ? (profiles.find((p) => p.id === profileId)?.name ?? 'Application profile') : 'Everywhere',
    ]);
  }
  return out;
}

export const LANGUAGES: [string, string][] = [
  ['en', 'English'],
  ['es', 'Spanish'],
  ['fr', 'French'],
  ['de', 'German'],
  ['it', 'Italian'],
  ['pt', 'Portuguese'],
  ['nl', 'Dutch'],
  ['ja', 'Japanese'],
  ['zh', 'Chinese'],
  ['ko', 'Korean'],
  ['ar', 'Arabic'],
  ['hi', 'Hindi'],
  ['ru', 'Russian'],
];

export interface Term {
  id: string;
  preferredSpelling: string;
  category: string | null;
  scope: { language: string | null; profileId: string | null };
  enabled: boolean;
  recognitionHint: boolean;
  priority: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface Rule {
  id: string;
  termId: string | null;
  name: string;
  original: string;
  replacement: string;
  scope: { language: string | null; profileId: string | null };
  matchMode: 'literal' | 'normalizedPhrase';
  caseSensitive: boolean;
  protectStructuredText: boolean;
  enabled: boolean;
  provenance: string;
  createdAt: string;
  updatedAt: string;
}

export const blankWord = (): Term => ({
  id: '',
  preferredSpelling: '',
  category: null,
  scope: { language: null, profileId: null },
  enabled: true,
  recognitionHint: true,
  priority: false,
  createdAt: '',
  updatedAt: '',
});

export const blankCorrection = (): Rule => ({
  id: '',
  termId: null,
  name: '',
  original: '',
  replacement: '',
  scope: { language: null, profileId: null },
  matchMode: 'normalizedPhrase',
  caseSensitive: false,
  protectStructuredText: true,
  enabled: true,
  provenance: 'manual',
  createdAt: '',
  updatedAt: '',
});

/** The draft rule a word's test runs with. */
export function wordDraftRule(term: Term, phrase: string, rules: Rule[]): Rule {
  const existing = rules.find((rule) => rule.termId === term.id && term.id !== '' && rule.original === phrase);
  const base = existing ?? { ...blankCorrection(), caseSensitive: isShortAcronym(phrase) };
  return { ...base, original: phrase, replacement: term.preferredSpelling, scope: term.scope, name: phrase || term.preferredSpelling };
}
