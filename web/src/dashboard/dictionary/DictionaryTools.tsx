/**
 * The dictionary's preferences and tools: switches, account sync, the
 * correction shortcut, application profiles, import and export, and the
 * clearing of learned data. Nothing here changes the dictionary unless
 * the native side accepts the change against the revision it names.
 */
import { useEffect, useState, type ReactNode } from 'react';
import { mutateDictionary } from '../../stores/dictionary';
import { dictionaryClient, exportDictionary, exportDictionaryFile, importDictionaryPreview, type VocabularyPreferences, type VocabularySnapshot } from '../../native/dictionary';
import { Button } from '../../ui/Button';
import { cn } from '../../ui/cn';
import { Notice } from '../../ui/Notice';
import { useExclusiveAction } from '../../ui/useExclusiveAction';
import { Card, Input } from '../blocks';
import { Switch } from '../controls/Switch';
import { Select } from '../settings/parts';
import { DictionarySyncPanel } from './DictionarySyncPanel';
import { nonEmptyLines } from './dictionaryText';

export const ACTION_FAILED = 'Could not complete this action. Your existing dictionary is preserved. Check the input or refresh and try again.';
export const FILE_LIMIT = 5_000_000;
const textArea =
  'w-full resize-y rounded-row border border-block-stroke bg-chip-fill px-2.5 py-2 text-body text-text-primary outline-none placeholder:text-text-faint focus:border-brand disabled:opacity-45';

const PREFERENCES: { key: keyof VocabularyPreferences; title: string; description: string }[] = [
  { key: 'correctionsEnabled', title: 'Apply saved corrections', description: 'Replace approved phrases before dictation text is inserted.' },
  {
    key: 'learningEnabled',
    title: 'Suggest words locally',
    description: 'Use retained dictation history and your corrections. Evidence expires within 90 days.',
  },
  {
    key: 'recognitionHintsEnabled',
    title: 'Local recognition hints',
    description: 'Offer approved vocabulary to supported engines. Availability depends on the engine.',
  },
  {
    key: 'cloudHintsEnabled',
    title: 'Share hints with cloud recognition',
    description: 'Send selected preferred words with cloud dictation. This is separate from synchronization.',
  },
];

/** The format a chosen file implies: csv for a ".csv" name in any letter case, json otherwise. */
export const formatForFile = (name: string) => (name.toLowerCase().endsWith('.csv') ? 'csv' : 'json');

function Section({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2 border-t border-separator pt-3 first:border-t-0 first:pt-0" aria-label={title}>
      <h2 className="text-body font-semibold">{title}</h2>
      {description && <p className="text-caption text-text-secondary">{description}</p>}
      {children}
    </section>
  );
}

function CorrectionShortcut() {
  const [field, setField] = useState('');
  const [current, setCurrent] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    dictionaryClient.getCorrectionShortcut().then(
      (shortcut) => {
        if (!live) return;
        setCurrent(shortcut);
        setField(shortcut ?? '');
        setLoaded(true);
      },
      () => live && setError('Could not load the correction shortcut. Reopen dictionary preferences to retry.'),
    );
    return () => {
      live = false;
    };
  }, []);
  const save = async (value: string | null) => {
    setSaving(true);
    setError(null);
    try {
      const stored = await dictionaryClient.setCorrectionShortcut(value);
      setCurrent(stored);
      setField(stored ?? '');
    } catch {
      setError('Could not save this shortcut. Include a modifier and use a combination that is not assigned to recording or another action.');
    } finally {
      setSaving(false);
    }
  };
  const trimmed = field.trim();
  return (
    <Section title="Correct last dictation" description="Open your latest dictation in the history editor. This shortcut does not record or read text from another app.">
      <label className="flex flex-col gap-1">
        <span className="text-row-title font-medium">Keyboard shortcut</span>
        <Input maxLength={100} placeholder="CommandOrControl+Shift+E" disabled={!loaded || saving} value={field} onChange={(e) => setField(e.target.value)} />
        <span className="text-caption text-text-faint">Join keys with +. CommandOrControl uses Command on macOS and Control on Windows and Linux.</span>
      </label>
      <p className="text-caption text-text-secondary">{current ? `Current: ${current}` : 'Not assigned'}</p>
      {error && <Notice tone="danger" body={error} />}
      <div className="flex gap-2">
        <Button size="sm" disabled={!loaded || saving || trimmed === '' || trimmed === current} onClick={() => void save(trimmed)}>
          Save shortcut
        </Button>
        <Button size="sm" variant="outline" disabled={current === null || saving} onClick={() => void save(null)}>
          Clear shortcut
        </Button>
      </div>
    </Section>
  );
}

type ImportPreview = { terms: unknown[]; rules: unknown[]; profiles: unknown[]; warnings: string[] };

export function DictionaryTools({ snapshot }: { snapshot: VocabularySnapshot }) {
  const action = useExclusiveAction();
  const busy = action.busy;
  const [error, setError] = useState<string | null>(null);
  const [format, setFormat] = useState<'json' | 'csv'>('json');
  const [content, setContent] = useState('');
  const [preview, setPreview] = useState<{ result: ImportPreview; revision: number; libraryId: string } | null>(null);
  const [exportReady, setExportReady] = useState(false);
  const [savedFile, setSavedFile] = useState<string | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const [resetDismissals, setResetDismissals] = useState(false);
  const [profileId, setProfileId] = useState('');
  const [profileName, setProfileName] = useState('');
  const [profileApps, setProfileApps] = useState('');
  const profiles = snapshot.profiles as unknown as { id: string; name: string; applicationIds: string[] }[];

  const run = (work: () => Promise<void>) =>
    action.run(
      () => {
        setError(null);
        return work();
      },
      () => setError(ACTION_FAILED),
    );
  const mutate = (mutation: Record<string, unknown>) => mutateDictionary(mutation, snapshot.revision, snapshot.libraryId);

  const chooseFile = (file: File | undefined) => {
    if (!file) return;
    if (file.size > FILE_LIMIT) {
      setError('Choose a dictionary file smaller than 5 MB.');
      return;
    }
    file.text().then(
      (text) => {
        setContent(text);
        setFormat(formatForFile(file.name));
        setPreview(null);
        setExportReady(false);
      },
      () => setError(ACTION_FAILED),
    );
  };

  const emptyProfileForm = () => {
    setProfileId('');
    setProfileName('');
    setProfileApps('');
  };

  return (
    <Card className="flex flex-col gap-4 p-3.5" data-testid="dictionary-tools">
      {error && <Notice tone="danger" body={error} />}
      <Section title="Dictionary preferences">
        {PREFERENCES.map((pref) => (
          <div key={pref.key} className="flex items-center gap-3">
            <div className="min-w-0 flex-1">
              <div className="text-row-title font-medium">{pref.title}</div>
              <div className="text-caption text-text-secondary">{pref.description}</div>
            </div>
            <Switch
              aria-label={pref.title}
              checked={snapshot.preferences[pref.key]}
              disabled={busy}
              onCheckedChange={(next) => void run(async () => void (await mutate({ kind: 'setPreferences', preferences: { ...snapshot.preferences, [pref.key]: next } })))}
            />
          </div>
        ))}
      </Section>
      <div className="border-t border-separator pt-3">
        <DictionarySyncPanel snapshot={snapshot} />
      </div>
      <CorrectionShortcut />
      <Section title="Application profiles" description="Use device application identifiers to limit words to particular apps. Unknown apps use global rules only.">
        <div className="flex flex-wrap gap-1.5">
          {profiles.map((profile) => (
            <Button
              key={profile.id}
              size="sm"
              variant={profile.id === profileId ? 'secondary' : 'outline'}
              className={cn(profile.id === profileId && 'ring-1 ring-brand')}
              onClick={() => {
                setProfileId(profile.id);
                setProfileName(profile.name);
                setProfileApps(profile.applicationIds.join('\n'));
              }}
            >
              <span dir="auto">{profile.name}</span>
            </Button>
          ))}
        </div>
        <label className="flex flex-col gap-1">
          <span className="text-row-title font-medium">Profile name</span>
          <Input dir="auto" maxLength={80} value={profileName} onChange={(e) => setProfileName(e.target.value)} />
        </label>
        <label className="flex flex-col gap-1">
          <span className="text-row-title font-medium">Application identifiers · one per line</span>
          <textarea rows={3} maxLength={10000} placeholder="com.microsoft.VSCode" className={textArea} value={profileApps} onChange={(e) => setProfileApps(e.target.value)} />
        </label>
        <div className="flex gap-2">
          <Button
            size="sm"
            disabled={busy || profileName.trim() === '' || profileApps.trim() === ''}
            onClick={() =>
              void run(async () => {
                await mutate({ kind: 'upsertProfile', profile: { id: profileId, name: profileName.trim(), applicationIds: nonEmptyLines(profileApps) } });
                emptyProfileForm();
              })
            }
          >
            Save profile
          </Button>
          {profileId !== '' && (
            <Button size="sm" variant="outline" onClick={emptyProfileForm}>
              New profile
            </Button>
          )}
        </div>
      </Section>
      <Section title="Import and export" description="JSON preserves words, aliases, and matching options. CSV exchanges correction phrases. Preview before importing.">
        <label className="flex items-center gap-2">
          <span className="text-row-title font-medium">Format</span>
          <Select
            value={format}
            onChange={(e) => {
              setFormat(e.target.value as 'json' | 'csv');
              setPreview(null);
            }}
          >
            <option value="json">JSON backup</option>
            <option value="csv">CSV corrections</option>
          </Select>
        </label>
        <label className="flex flex-col gap-1">
          <span className="text-row-title font-medium">Dictionary content</span>
          <textarea
            rows={5}
            maxLength={FILE_LIMIT}
            placeholder="Paste a dictionary backup or CSV here."
            className={textArea}
            value={content}
            onChange={(e) => {
              setContent(e.target.value);
              setPreview(null);
              setExportReady(false);
            }}
          />
        </label>
        <label className="flex flex-col gap-1 text-caption">
          <span className="text-row-title font-medium">Or choose a local file</span>
          <input type="file" accept=".json,.csv,application/json,text/csv" disabled={busy} onChange={(e) => chooseFile(e.target.files?.[0])} />
        </label>
        <div className="flex flex-wrap gap-2">
          <Button
            size="sm"
            variant="outline"
            disabled={busy || content.trim() === ''}
            onClick={() =>
              void run(async () => {
                const { revision, libraryId } = snapshot;
                const result = (await importDictionaryPreview(content, format)) as unknown as ImportPreview;
                setPreview({ result, revision, libraryId });
              })
            }
          >
            Preview import
          </Button>
          <Button
            size="sm"
            variant="outline"
            disabled={busy}
            onClick={() =>
              void run(async () => {
                setContent(await exportDictionary(format));
                setPreview(null);
                setExportReady(true);
              })
            }
          >
            Prepare export
          </Button>
          <Button
            size="sm"
            variant="outline"
            disabled={busy}
            onClick={() =>
              void run(async () => {
                const path = await exportDictionaryFile(format);
                if (path) setSavedFile(path.split(/[/\\]/).pop() ?? path);
              })
            }
          >
            Export file…
          </Button>
          {exportReady && (
            <Button size="sm" variant="outline" onClick={() => void run(() => navigator.clipboard.writeText(content))}>
              Copy export
            </Button>
          )}
        </div>
        {savedFile && <p className="text-caption text-success">Saved {savedFile}</p>}
        {preview && (
          <div className="flex flex-col gap-1.5 rounded-card border border-block-stroke p-2.5" data-testid="import-preview">
            <p className="text-row">
              Import {preview.result.terms.length} words and {preview.result.rules.length} corrections
            </p>
            {preview.result.warnings.map((warning, i) => (
              <p key={i} className="text-caption text-warning">
                {warning}
              </p>
            ))}
            <div>
              <Button
                size="sm"
                disabled={busy || (preview.result.terms.length === 0 && preview.result.rules.length === 0)}
                onClick={() =>
                  void run(async () => {
                    const { terms, rules, profiles: importedProfiles } = preview.result;
                    await mutateDictionary({ kind: 'import', terms, rules, profiles: importedProfiles }, preview.revision, preview.libraryId);
                    setPreview(null);
                    setContent('');
                  })
                }
              >
                Import these entries
              </Button>
            </div>
          </div>
        )}
      </Section>
      <Section title="Learning data" description="Clear observations and pending suggestions. Saved words and corrections remain.">
        <label className="flex items-center gap-2 text-row">
          <input type="checkbox" checked={resetDismissals} onChange={(e) => setResetDismissals(e.target.checked)} />
          Also reset “Never suggest” decisions
        </label>
        <div className="flex gap-2">
          {confirmClear ? (
            <>
              <Button
                size="sm"
                variant="destructive"
                disabled={busy}
                onClick={() =>
                  void run(async () => {
                    await mutate({ kind: 'clearLearnedData', resetDismissals });
                    setConfirmClear(false);
                  })
                }
              >
                Confirm clear learning data
              </Button>
              <Button size="sm" variant="outline" onClick={() => setConfirmClear(false)}>
                Cancel
              </Button>
            </>
          ) : (
            <Button size="sm" variant="destructiveOutline" disabled={busy} onClick={() => setConfirmClear(true)}>
              Clear learned data…
            </Button>
          )}
        </div>
      </Section>
    </Card>
  );
}
