/**
 * Creates or edits one word (with its aliases) or one correction, and
 * tries the draft on a sentence or on recent dictations first. Saving
 * names the revision and library the pane was opened on, so a change
 * made since is refused instead of overwritten; the draft stays.
 */
import { X } from 'lucide-react';
import { useMemo, useRef, useState, type ReactNode } from 'react';
import { mutateDictionary } from '../../stores/dictionary';
import { previewDictionary, previewRecentHistory, type VocabularyContext, type VocabularyPreview, type VocabularySnapshot } from '../../native/dictionary';
import { Button } from '../../ui/Button';
import { Notice } from '../../ui/Notice';
import { useExclusiveAction } from '../../ui/useExclusiveAction';
import { Card, Input } from '../blocks';
import { AdvancedSection } from '../controls/AdvancedSection';
import { Select } from '../settings/parts';
import { PreviewResult } from './PreviewResult';
import { LANGUAGES, aliasList, blankCorrection, isShortAcronym, wordDraftRule, type Rule, type Term } from './dictionaryText';

export const SAVE_FAILED =
  'Could not save. Check for a conflicting phrase or a change in another window. Your draft is kept; close and reopen it to load the latest revision.';

const textArea =
  'w-full resize-y rounded-row border border-block-stroke bg-chip-fill px-2.5 py-2 text-body text-text-primary outline-none placeholder:text-text-faint focus:border-brand disabled:opacity-45';

function Field({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1">
      <span className="text-row-title font-medium">{label}</span>
      {children}
      {hint && <span className="text-caption text-text-faint">{hint}</span>}
    </label>
  );
}

export interface EditorProps {
  term?: Term | null;
  rule?: Rule | null;
  snapshot: VocabularySnapshot;
  onClose: () => void;
}

export function DictionaryEntryEditor({ term: initialTerm, rule: initialRule, snapshot, onClose }: EditorProps) {
  const wordMode = Boolean(initialTerm);
  const rules = snapshot.rules as unknown as Rule[];
  const profiles = snapshot.profiles as unknown as { id: string; name: string; applicationIds: string[] }[];
  const [term, setTerm] = useState<Term | null>(initialTerm ?? null);
  const [rule, setRule] = useState<Rule>(initialRule ?? blankCorrection());
  const [aliasesText, setAliasesText] = useState(() =>
    initialTerm && initialTerm.id !== '' ? rules.filter((r) => r.termId === initialTerm.id).map((r) => r.original).join('\n') : '',
  );
  const [sentence, setSentence] = useState('');
  const [testAlias, setTestAlias] = useState<string | null>(null);
  const [preview, setPreview] = useState<VocabularyPreview | null>(null);
  const [recent, setRecent] = useState<{ id: string; timestamp: string; preview: VocabularyPreview }[] | null>(null);
  const action = useExclusiveAction();
  const busy = action.busy;
  const [error, setError] = useState<string | null>(null);
  // What the pane was opened on; every save names it.
  const opened = useRef({ revision: snapshot.revision, libraryId: snapshot.libraryId });

  const scope = wordMode ? term!.scope : rule.scope;
  const aliases = useMemo(() => aliasList(aliasesText), [aliasesText]);
  const phrase = wordMode ? (testAlias !== null && aliases.includes(testAlias) ? testAlias : (aliases[0] ?? '')) : rule.original;
  const replacement = wordMode ? term!.preferredSpelling : rule.replacement;
  const draftRule = wordMode ? wordDraftRule(term!, phrase, rules) : { ...rule, name: rule.name.trim() || rule.original };
  const context: VocabularyContext = {
    language: scope.language,
    applicationId: profiles.find((p) => p.id === scope.profileId)?.applicationIds[0] ?? null,
  };
  const isEdit = wordMode ? initialTerm!.id !== '' : (initialRule?.id ?? '') !== '';
  const heading = `${isEdit ? 'Edit' : 'New'} ${wordMode ? 'word' : 'correction'}`;
  const canSave = replacement.trim() !== '' && (wordMode || rule.original.trim() !== '');

  const run = (work: () => Promise<void>, failure: string) =>
    action.run(
      () => {
        setError(null);
        return work();
      },
      () => setError(failure),
    );

  const save = () =>
    run(async () => {
      const mutation = wordMode
        ? { kind: 'saveWord', term: { ...term!, preferredSpelling: term!.preferredSpelling.trim() }, aliases }
        : {
            kind: 'upsertRule',
            rule: {
              ...rule,
              original: rule.original.trim(),
              replacement: rule.replacement.trim(),
              name: rule.name.trim() || `${rule.original} → ${rule.replacement}`,
            },
          };
      await mutateDictionary(mutation, opened.current.revision, opened.current.libraryId);
      onClose();
    }, SAVE_FAILED);

  const setScope = (patch: Partial<Term['scope']>) => {
    if (wordMode) setTerm({ ...term!, scope: { ...term!.scope, ...patch } });
    else setRule({ ...rule, scope: { ...rule.scope, ...patch } });
  };

  return (
    <Card className="flex flex-col gap-3 p-3.5" role="region" aria-label={wordMode ? 'Word details' : 'Correction details'} data-testid="entry-editor">
      <div className="flex items-center justify-between">
        <h2 className="text-heading font-semibold">{heading}</h2>
        <Button size="sm" variant="ghost" disabled={busy} onClick={onClose}>
          <X /> Close
        </Button>
      </div>
      {error && <Notice tone="danger" body={error} />}
      <form
        className="flex flex-col gap-3"
        onSubmit={(event) => {
          event.preventDefault();
          if (canSave) void save();
        }}
      >
        <fieldset disabled={busy} className="flex flex-col gap-3">
          {wordMode ? (
            <>
              <Field label="Preferred spelling">
                <Input
                  autoFocus
                  dir="auto"
                  required
                  maxLength={255}
                  placeholder="Tandrel"
                  value={term!.preferredSpelling}
                  onChange={(e) => setTerm({ ...term!, preferredSpelling: e.target.value })}
                />
              </Field>
              <Field label="Also heard as" hint="One phrase per line. Each creates an explicit correction.">
                <textarea dir="auto" rows={3} maxLength={10000} placeholder={'tan drel\ntan drell'} className={textArea} value={aliasesText} onChange={(e) => setAliasesText(e.target.value)} />
              </Field>
              <Field label="Category">
                <Input
                  dir="auto"
                  maxLength={80}
                  placeholder="Products, people, technical terms…"
                  value={term!.category ?? ''}
                  onChange={(e) => setTerm({ ...term!, category: e.target.value === '' ? null : e.target.value })}
                />
              </Field>
              <label className="flex items-center gap-2 text-row">
                <input type="checkbox" checked={term!.recognitionHint} onChange={(e) => setTerm({ ...term!, recognitionHint: e.target.checked })} />
                Use as a recognition hint where supported
              </label>
              <label className="flex items-center gap-2 text-row">
                <input type="checkbox" checked={term!.priority} onChange={(e) => setTerm({ ...term!, priority: e.target.checked })} />
                Prioritize this word in recognition hints
              </label>
            </>
          ) : (
            <>
              <Field label="Rule name">
                <Input dir="auto" maxLength={255} placeholder="Optional descriptive name" value={rule.name} onChange={(e) => setRule({ ...rule, name: e.target.value })} />
              </Field>
              <Field label="When written this way">
                <Input
                  autoFocus
                  dir="auto"
                  required
                  maxLength={255}
                  value={rule.original}
                  onChange={(e) => {
                    const original = e.target.value;
                    // Only a new rule follows the acronym guess; an existing one keeps its setting.
                    setRule(rule.id === '' ? { ...rule, original, caseSensitive: isShortAcronym(original) } : { ...rule, original });
                  }}
                />
              </Field>
              <Field label="Use this instead">
                <Input dir="auto" required maxLength={255} value={rule.replacement} onChange={(e) => setRule({ ...rule, replacement: e.target.value })} />
              </Field>
              <AdvancedSection title="Matching options">
                <Field label="Match style">
                  <Select value={rule.matchMode} onChange={(e) => setRule({ ...rule, matchMode: e.target.value as Rule['matchMode'] })}>
                    <option value="normalizedPhrase">Phrase · allow repeated spaces</option>
                    <option value="literal">Literal · exact spacing</option>
                  </Select>
                </Field>
                <label className="flex items-center gap-2 text-row">
                  <input type="checkbox" checked={rule.caseSensitive} onChange={(e) => setRule({ ...rule, caseSensitive: e.target.checked })} />
                  Match capitalization exactly
                </label>
                <label className="flex items-center gap-2 text-row">
                  <input type="checkbox" checked={rule.protectStructuredText} onChange={(e) => setRule({ ...rule, protectStructuredText: e.target.checked })} />
                  Protect links, email, paths, and code
                </label>
              </AdvancedSection>
            </>
          )}
          <div className="grid grid-cols-2 gap-2">
            <Field label="Language">
              <Select value={scope.language ?? ''} onChange={(e) => setScope({ language: e.target.value || null })}>
                <option value="">All languages</option>
                {LANGUAGES.map(([code, name]) => (
                  <option key={code} value={code}>
                    {name}
                  </option>
                ))}
              </Select>
            </Field>
            <Field label="Applies in">
              <Select value={scope.profileId ?? ''} onChange={(e) => setScope({ profileId: e.target.value || null })}>
                <option value="">Everywhere</option>
                {profiles.map((profile) => (
                  <option key={profile.id} value={profile.id}>
                    {profile.name}
                  </option>
                ))}
              </Select>
            </Field>
          </div>
          {[...phrase].length >= 1 && [...phrase].length <= 3 && (
            <p className="text-caption text-warning">Short phrases can also be ordinary words. Test a sentence where this correction should not apply.</p>
          )}
          <Field label="Test a sentence">
            <textarea
              dir="auto"
              rows={2}
              maxLength={30000}
              placeholder="Paste a sentence containing the misheard phrase."
              className={textArea}
              value={sentence}
              onChange={(e) => {
                setSentence(e.target.value);
                setPreview(null);
              }}
            />
          </Field>
          {wordMode && aliases.length > 1 && (
            <Field label="Alias to test">
              <Select
                value={phrase}
                onChange={(e) => {
                  setTestAlias(e.target.value);
                  setPreview(null);
                }}
              >
                {aliases.map((alias) => (
                  <option key={alias} value={alias}>
                    {alias}
                  </option>
                ))}
              </Select>
            </Field>
          )}
          <div className="flex flex-wrap gap-2">
            <Button
              variant="outline"
              size="sm"
              disabled={busy || sentence === '' || phrase === '' || replacement === ''}
              onClick={() =>
                void run(async () => setPreview(await previewDictionary(sentence, context, draftRule)), 'Could not test this rule. Check the phrases and try again.')
              }
            >
              Preview correction
            </Button>
            <Button
              variant="outline"
              size="sm"
              disabled={busy || phrase === '' || replacement === ''}
              onClick={() =>
                void run(async () => setRecent(await previewRecentHistory(context, draftRule)), 'Could not preview recent dictations. Your history is unchanged.')
              }
            >
              Test 5 recent dictations
            </Button>
          </div>
          {preview && <PreviewResult preview={preview} />}
          {recent && (
            <div className="flex flex-col gap-2" data-testid="recent-results">
              <p className="text-caption text-text-secondary">Recent recognition tested using the language and application scope above.</p>
              {recent.length === 0 && <p className="text-caption text-text-faint">No retained dictations to test.</p>}
              {recent.map((item) => (
                <div key={item.id}>
                  <div className="text-caption text-text-faint">{new Date(item.timestamp).toLocaleString()}</div>
                  <PreviewResult preview={item.preview} />
                </div>
              ))}
            </div>
          )}
          <div className="flex justify-end">
            <Button type="submit" disabled={!canSave}>
              {busy ? 'Saving…' : wordMode ? 'Save word' : 'Save correction'}
            </Button>
          </div>
        </fieldset>
      </form>
    </Card>
  );
}
