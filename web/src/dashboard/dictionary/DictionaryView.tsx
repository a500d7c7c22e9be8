/**
 * The Dictionary page: one query page of the active library at a time,
 * with search, filters, bulk actions, review and the trash. Every change
 * is one mutation sent with the revision and library it was based on, so
 * an edit made meanwhile elsewhere is refused rather than overwritten.
 */
import { BookOpen, SlidersHorizontal } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { dictionaryResource, mutateDictionary, startVocabularySync } from '../../stores/dictionary';
import { previewDictionary, queryDictionary, type VocabularyPreview, type VocabularySnapshot } from '../../native/dictionary';
import { Badge } from '../../ui/Badge';
import { Button } from '../../ui/Button';
import { cn } from '../../ui/cn';
import { Notice } from '../../ui/Notice';
import { Card, DashboardPage, DashboardPageHeader, EmptyState, Input, useResource } from '../blocks';
import { Select } from '../settings/parts';
import { DictionaryEntryEditor } from './DictionaryEntryEditor';
import { DictionaryTools } from './DictionaryTools';
import { PreviewResult } from './PreviewResult';
import { SuggestionReview, type Suggestion } from './SuggestionReview';
import { blankCorrection, blankWord, plural, type Rule, type Term } from './dictionaryText';

export const PAGE_SIZE = 50;
export const SEARCH_DEBOUNCE_MS = 200;
export const MUTATION_FAILED =
  'Could not save this change. Your dictionary is preserved. Refresh to review changes from another window, then try again.';
export const QUERY_FAILED = 'Could not load this dictionary page. Refresh the dictionary and try again.';
export const OPEN_FAILED =
  'Could not open the dictionary. Existing data has not been replaced. Retry or restore a dictionary backup after resolving the storage error.';

type Tab = 'words' | 'corrections' | 'review';
type Filter = 'all' | 'active' | 'paused';

interface QueryPage {
  libraryId: string;
  revision: number;
  total: number;
  nextOffset: number | null;
  terms: Term[];
  rules: Rule[];
  suggestions: Suggestion[];
  deletedItems: { id: string; kind: string; label: string; deletedAt: string }[];
}

export function lastPageIndex(total: number): number {
  return Math.max(0, Math.ceil(total / PAGE_SIZE) - 1);
}

export function pagerText(index: number, total: number): string {
  return `${index * PAGE_SIZE + 1}–${Math.min((index + 1) * PAGE_SIZE, total)} of ${total}`;
}

/** The ids one bulk delete removes: the chosen words, then the corrections chosen or belonging to them. */
export function deletionFor(selected: Set<string>, snapshot: VocabularySnapshot) {
  const terms = (snapshot.terms as unknown as Term[]).filter((t) => selected.has(t.id));
  const termIds = new Set(terms.map((t) => t.id));
  const rules = (snapshot.rules as unknown as Rule[]).filter((r) => selected.has(r.id) || (r.termId !== null && termIds.has(r.termId)));
  return { ids: [...terms.map((t) => t.id), ...rules.map((r) => r.id)], words: terms.length, corrections: rules.length };
}

export function reviewCount(snapshot: VocabularySnapshot): number {
  const pending = snapshot.suggestions.filter((s) => s.state === 'pending').length;
  return pending + pausedLegacyRules(snapshot).length;
}

function pausedLegacyRules(snapshot: VocabularySnapshot): Rule[] {
  return (snapshot.rules as unknown as Rule[]).filter((r) => !r.enabled && r.provenance.includes('legacy'));
}

export default function DictionaryView() {
  const library = useResource(dictionaryResource);
  useEffect(() => {
    startVocabularySync();
  }, []);
  const snapshot = library.data;
  const bannerText = library.error ? OPEN_FAILED : null;
  return (
    <DashboardPage>
      <DashboardPageHeader icon={<BookOpen />} title="Dictionary" description="Teach preferred words. Test corrections. Review what Quillory learns." />
      <DictionaryBody key={snapshot.libraryId} snapshot={snapshot} loaded={library.loaded} loading={library.loading} resourceError={bannerText} />
    </DashboardPage>
  );
}

interface Editor {
  term: Term | null;
  rule: Rule | null;
  libraryId: string;
  counter: number;
}

function DictionaryBody({ snapshot, loaded, loading, resourceError }: { snapshot: VocabularySnapshot; loaded: boolean; loading: boolean; resourceError: string | null }) {
  const [tab, setTab] = useState<Tab>('words');
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<Filter>('all');
  const [sort, setSort] = useState<'name' | 'recent'>('name');
  const [pageIndex, setPageIndex] = useState(0);
  const [selection, setSelection] = useState<{ ids: Set<string>; libraryId: string }>({ ids: new Set(), libraryId: snapshot.libraryId });
  const [editor, setEditor] = useState<Editor | null>(null);
  const [toolsOpen, setToolsOpen] = useState(false);
  const [deletedView, setDeletedView] = useState(false);
  const [pendingDelete, setPendingDelete] = useState<{ ids: string[]; words: number; corrections: number; revision: number; libraryId: string } | null>(null);
  const [undoIds, setUndoIds] = useState<string[]>([]);
  const [tester, setTester] = useState<{ open: boolean; sentence: string; language: string; profileId: string; preview: VocabularyPreview | null }>({
    open: false,
    sentence: '',
    language: '',
    profileId: '',
    preview: null,
  });
  const [actionError, setActionError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [page, setPage] = useState<QueryPage | null>(null);
  const [queryLoading, setQueryLoading] = useState(false);
  const [queryError, setQueryError] = useState<string | null>(null);
  const editorCounter = useRef(0);

  const terms = snapshot.terms as unknown as Term[];
  const rules = snapshot.rules as unknown as Rule[];
  const profiles = snapshot.profiles as unknown as { id: string; name: string; applicationIds: string[] }[];
  const view = deletedView ? 'deleted' : tab;
  const enabled = filter === 'all' ? null : filter === 'active';

  // The page query: at once, or 200 ms after the last keystroke while searching.
  useEffect(() => {
    if (!loaded || toolsOpen) return;
    let current = true;
    const request = { view, sort, search, offset: pageIndex * PAGE_SIZE, limit: PAGE_SIZE, enabled };
    const timer = setTimeout(
      () => {
        setQueryLoading(true);
        queryDictionary(request).then(
          (reply) => {
            if (!current) return;
            const result = reply as unknown as QueryPage;
            setQueryLoading(false);
            if (result.libraryId !== snapshot.libraryId) return;
            setQueryError(null);
            setPage(result);
            if (result.revision > snapshot.revision) void dictionaryResource.invalidate();
          },
          () => {
            if (!current) return;
            setQueryLoading(false);
            setQueryError(QUERY_FAILED);
          },
        );
      },
      search !== '' ? SEARCH_DEBOUNCE_MS : 0,
    );
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [loaded, toolsOpen, view, sort, search, pageIndex, enabled, snapshot.libraryId, snapshot.revision]);

  const shownPage = page && page.libraryId === snapshot.libraryId ? page : null;
  const total = shownPage?.total ?? 0;
  const lastPage = lastPageIndex(total);
  const shownIndex = Math.min(pageIndex, lastPage);
  useEffect(() => {
    if (shownPage && !queryLoading && pageIndex > lastPage) setPageIndex(lastPage);
  }, [shownPage, queryLoading, pageIndex, lastPage]);

  // One mutation at a time, based on what the user saw.
  const guard = useCallback(
    async (mutation: Record<string, unknown>, revision?: number, libraryId?: string): Promise<boolean> => {
      if (busyRef.current) return false;
      busyRef.current = true;
      setBusy(true);
      setActionError(null);
      try {
        await mutateDictionary(mutation, revision ?? snapshot.revision, libraryId ?? snapshot.libraryId);
        return true;
      } catch {
        setActionError(MUTATION_FAILED);
        return false;
      } finally {
        busyRef.current = false;
        setBusy(false);
      }
    },
    [snapshot.revision, snapshot.libraryId],
  );

  const knownIds = useMemo(() => new Set([...terms.map((t) => t.id), ...rules.map((r) => r.id)]), [terms, rules]);
  const selected = useMemo(
    () => (selection.libraryId === snapshot.libraryId ? new Set([...selection.ids].filter((id) => knownIds.has(id))) : new Set<string>()),
    [selection, snapshot.libraryId, knownIds],
  );
  const setSelected = (ids: Set<string>) => setSelection({ ids, libraryId: snapshot.libraryId });
  const liveEditor = editor && editor.libraryId === snapshot.libraryId ? editor : null;

  const openEditor = (term: Term | null, rule: Rule | null) => {
    editorCounter.current += 1;
    setEditor({ term, rule, libraryId: snapshot.libraryId, counter: editorCounter.current });
    setToolsOpen(false);
  };
  const openById = (id: string) => {
    const term = terms.find((t) => t.id === id);
    if (term) return openEditor(term, null);
    const rule = rules.find((r) => r.id === id);
    if (rule) openEditor(null, rule);
  };

  const chooseTab = (next: Tab) => {
    setTab(next);
    setSelected(new Set());
    setPendingDelete(null);
    setPageIndex(0);
    setEditor(null);
    setDeletedView(false);
    setToolsOpen(false);
  };

  const rows = (() => {
    if (!shownPage) return [];
    if (tab === 'words')
      return shownPage.terms.map((term) => {
        const aliases = shownPage.rules.filter((r) => r.termId === term.id).map((r) => r.original);
        return { id: term.id, label: term.preferredSpelling, description: aliases.length ? aliases.join(', ') : 'Recognition word · no aliases', enabled: term.enabled };
      });
    return shownPage.rules.map((rule) => ({ id: rule.id, label: `${rule.original} → ${rule.replacement}`, description: rule.name, enabled: rule.enabled }));
  })();
  const pageIds = rows.map((r) => r.id);
  const allPageSelected = pageIds.length > 0 && pageIds.every((id) => selected.has(id));

  const prepareDelete = () => setPendingDelete({ ...deletionFor(selected, snapshot), revision: snapshot.revision, libraryId: snapshot.libraryId });
  const confirmDelete = async () => {
    if (!pendingDelete) return;
    const { ids, revision, libraryId } = pendingDelete;
    if (await guard({ kind: 'delete', ids }, revision, libraryId)) {
      setUndoIds(ids);
      setPendingDelete(null);
      setSelected(new Set());
      setEditor(null);
    }
  };

  const deletedCount = snapshot.deletedItems.length;
  const review = reviewCount(snapshot);
  const paused = pausedLegacyRules(snapshot).slice(0, PAGE_SIZE);
  const banner = actionError ?? queryError ?? resourceError;
  const listShown = !toolsOpen;
  const pager = (unclamped: boolean) =>
    total > PAGE_SIZE && (
      <div className="flex items-center justify-end gap-2 text-caption" data-testid="pager">
        <Button size="sm" variant="outline" disabled={(unclamped ? pageIndex : shownIndex) === 0 || (unclamped && queryLoading)} onClick={() => setPageIndex(Math.max(0, (unclamped ? pageIndex : shownIndex) - 1))}>
          Previous
        </Button>
        <span className="tabular-nums">{pagerText(unclamped ? pageIndex : shownIndex, total)}</span>
        <Button
          size="sm"
          variant="outline"
          disabled={unclamped ? queryLoading || shownPage?.nextOffset === null : shownIndex >= lastPage}
          onClick={() => setPageIndex((unclamped ? pageIndex : shownIndex) + 1)}
        >
          Next
        </Button>
      </div>
    );

  return (
    <>
      {banner && (
        <Notice
          tone="danger"
          body={banner}
          action={
            <Button
              size="sm"
              variant="outline"
              onClick={() => {
                setActionError(null);
                void dictionaryResource.refresh();
              }}
            >
              Refresh dictionary
            </Button>
          }
        />
      )}
      {loaded && !snapshot.preferences.correctionsEnabled && <Notice tone="warning" body="Saved corrections are paused. Turn them on in dictionary preferences." />}
      {snapshot.migrationWarnings.length > 0 && (
        <details className="rounded-card border border-block-stroke px-3 py-2 text-caption">
          <summary className="cursor-pointer">
            Dictionary migration · {snapshot.migrationWarnings.length} {plural(snapshot.migrationWarnings.length, 'notice', 'notices')}
          </summary>
          {snapshot.migrationWarnings.map((warning, i) => (
            <p key={i}>{warning}</p>
          ))}
        </details>
      )}
      <div className="flex flex-wrap items-center gap-2">
        <div role="tablist" aria-label="Dictionary views" className="inline-flex rounded-row border border-block-stroke bg-chip-fill p-0.5">
          {(['words', 'corrections', 'review'] as Tab[]).map((id) => {
            const selectedTab = tab === id && !deletedView && !toolsOpen;
            return (
              <button
                key={id}
                type="button"
                role="tab"
                aria-selected={selectedTab}
                onClick={() => chooseTab(id)}
                className={cn('flex h-7 cursor-pointer items-center gap-1 rounded-chip px-3 text-row', selectedTab ? 'bg-primary text-primary-foreground' : 'text-text-secondary')}
              >
                {id === 'words' ? 'Words' : id === 'corrections' ? 'Corrections' : 'Review'}
                {id === 'review' && review > 0 && (
                  <Badge size="sm" variant="primary" data-testid="review-badge">
                    {review}
                  </Badge>
                )}
              </button>
            );
          })}
        </div>
        <Button
          size="sm"
          variant={deletedView ? 'secondary' : 'ghost'}
          onClick={() => {
            setDeletedView(!deletedView);
            setPageIndex(0);
            setSearch('');
            setToolsOpen(false);
            setEditor(null);
          }}
        >
          Deleted ({deletedCount})
        </Button>
        <div className="flex-1" />
        <Button
          size="icon-sm"
          variant={toolsOpen ? 'secondary' : 'ghost'}
          aria-label="Dictionary preferences and tools"
          title="Dictionary preferences and tools"
          onClick={() => {
            setToolsOpen(!toolsOpen);
            setDeletedView(false);
            setEditor(null);
          }}
        >
          <SlidersHorizontal />
        </Button>
      </div>
      {toolsOpen && <DictionaryTools key={snapshot.libraryId} snapshot={snapshot} />}
      {listShown && (tab !== 'review' || deletedView) && !deletedView && (
        <div className="flex flex-wrap items-center gap-2">
          <Input
            aria-label="Search dictionary"
            placeholder="Search words, aliases, categories…"
            className="w-64"
            value={search}
            onChange={(e) => {
              setSearch(e.target.value);
              setPageIndex(0);
            }}
          />
          <Select
            aria-label="Filter dictionary"
            value={filter}
            onChange={(e) => {
              setFilter(e.target.value as Filter);
              setPageIndex(0);
            }}
          >
            <option value="all">All entries</option>
            <option value="active">Active</option>
            <option value="paused">Paused</option>
          </Select>
          <Select aria-label="Sort dictionary" value={sort} onChange={(e) => setSort(e.target.value as 'name' | 'recent')}>
            <option value="name">Alphabetical</option>
            <option value="recent">Recently changed</option>
          </Select>
          <div className="flex-1" />
          <Button size="sm" disabled={!loaded} onClick={() => (tab === 'words' ? openEditor(blankWord(), null) : openEditor(null, blankCorrection()))}>
            {tab === 'words' ? 'Add word' : 'Add correction'}
          </Button>
        </div>
      )}
      {queryLoading && <p className="text-caption text-text-faint">Updating dictionary…</p>}
      {undoIds.length > 0 && (
        <Notice
          tone="success"
          body="Entries deleted"
          action={
            <Button size="sm" variant="outline" disabled={busy} onClick={() => void guard({ kind: 'restore', ids: undoIds }).then((ok) => ok && setUndoIds([]))}>
              Undo deletion
            </Button>
          }
        />
      )}
      {listShown && !deletedView && tab !== 'review' && (
        <div className={cn('grid gap-3', liveEditor && 'md:grid-cols-[1fr_minmax(280px,0.85fr)]')}>
          <div className={cn('flex min-w-0 flex-col gap-2', liveEditor && 'max-md:hidden')}>
            {selected.size > 0 && (
              <div className="flex flex-wrap items-center gap-2 rounded-card border border-block-stroke px-3 py-2" data-testid="bulk-actions">
                <span className="text-row font-medium">{selected.size} selected</span>
                <Button size="sm" variant="outline" disabled={busy} onClick={() => void guard({ kind: 'setEnabled', ids: [...selected], enabled: false })}>
                  Pause
                </Button>
                <Button size="sm" variant="outline" disabled={busy} onClick={() => void guard({ kind: 'setEnabled', ids: [...selected], enabled: true })}>
                  Enable
                </Button>
                <Button size="sm" variant="destructiveOutline" disabled={busy} onClick={prepareDelete}>
                  Delete…
                </Button>
                <Button size="sm" variant="ghost" onClick={() => setSelected(new Set())}>
                  Clear selection
                </Button>
              </div>
            )}
            {pendingDelete && pendingDelete.libraryId === snapshot.libraryId && (
              <Card className="flex flex-col gap-2 border-destructive/40 p-3" role="alertdialog" aria-label="Confirm deletion">
                <p className="text-row font-medium">
                  Delete {pendingDelete.words} words and {pendingDelete.corrections} corrections? Linked aliases are included.
                </p>
                <p className="text-caption text-text-secondary">These exact entries can be restored for up to 30 days, within the 20,000-item recovery limit.</p>
                <div className="flex gap-2">
                  <Button size="sm" variant="destructive" disabled={busy} onClick={() => void confirmDelete()}>
                    Delete {pendingDelete.ids.length} entries
                  </Button>
                  <Button size="sm" variant="outline" onClick={() => setPendingDelete(null)}>
                    Cancel
                  </Button>
                </div>
              </Card>
            )}
            <Card className="flex flex-col divide-y divide-separator">
              {!loaded || (loading && !shownPage) ? (
                <div aria-label="Loading dictionary" className="flex flex-col gap-2 p-3">
                  {[0, 1, 2, 3].map((i) => (
                    <div key={i} className="h-8 animate-pulse rounded-row bg-chip-fill" />
                  ))}
                </div>
              ) : rows.length === 0 && !queryLoading ? (
                search !== '' || filter !== 'all' ? (
                  <EmptyState title="No matching entries" description="Try another search or include paused entries." />
                ) : tab === 'words' ? (
                  <EmptyState title="Teach your first word" description="Save a preferred spelling, then add the phrases Quillory mishears." />
                ) : (
                  <EmptyState title="Create a precise correction" description="Choose the phrase to replace, test it in context, and save." />
                )
              ) : (
                <>
                  <label className="flex items-center gap-2 px-3 py-2 text-caption text-text-secondary">
                    <input
                      type="checkbox"
                      checked={allPageSelected}
                      onChange={(e) => {
                        const next = new Set(selected);
                        for (const id of pageIds) if (e.target.checked) next.add(id);
                        else next.delete(id);
                        setSelected(next);
                      }}
                    />
                    Select this page
                  </label>
                  {rows.map((row) => (
                    <div key={row.id} className="flex items-center gap-2 px-3 py-2" data-testid="dictionary-row">
                      <input
                        type="checkbox"
                        aria-label={`Select ${row.label}`}
                        checked={selected.has(row.id)}
                        onChange={(e) => {
                          const next = new Set(selected);
                          if (e.target.checked) next.add(row.id);
                          else next.delete(row.id);
                          setSelected(next);
                        }}
                      />
                      <button type="button" className="min-w-0 flex-1 cursor-pointer text-left" onClick={() => openById(row.id)}>
                        <div className="truncate text-row-title font-medium">{row.label}</div>
                        <div className="truncate text-caption text-text-secondary">{row.description}</div>
                      </button>
                      <Button
                        size="sm"
                        variant={row.enabled ? 'secondary' : 'outline'}
                        aria-label={`${row.enabled ? 'Pause' : 'Enable'} ${row.label}`}
                        disabled={busy}
                        onClick={() => void guard({ kind: 'setEnabled', ids: [row.id], enabled: !row.enabled })}
                      >
                        {row.enabled ? 'Active' : 'Paused'}
                      </Button>
                    </div>
                  ))}
                </>
              )}
            </Card>
            {total > PAGE_SIZE && (
              <div className="flex items-center justify-end gap-2 text-caption" data-testid="pager">
                <Button size="sm" variant="outline" disabled={shownIndex === 0} onClick={() => setPageIndex(shownIndex - 1)}>
                  Previous
                </Button>
                <span className="tabular-nums">{pagerText(shownIndex, total)}</span>
                <Button size="sm" variant="outline" disabled={shownIndex >= lastPage} onClick={() => setPageIndex(shownIndex + 1)}>
                  Next
                </Button>
              </div>
            )}
            <SavedDictionaryTester tester={tester} setTester={setTester} busy={busy} profiles={profiles} onFailure={() => setActionError('Could not preview this text. Try again.')} setBusy={(b) => { busyRef.current = b; setBusy(b); }} />
          </div>
          {liveEditor && (
            <DictionaryEntryEditor key={liveEditor.counter} term={liveEditor.term} rule={liveEditor.rule} snapshot={snapshot} onClose={() => setEditor(null)} />
          )}
        </div>
      )}
      {listShown && deletedView && (
        <Card className="flex flex-col gap-2 p-3">
          <h3 className="text-body font-semibold">Deleted items</h3>
          <p className="text-caption text-text-secondary">Restore up to 20,000 recently deleted entries, kept for up to 30 days.</p>
          {deletedCount === 0 && <p className="text-caption text-text-faint">No deleted entries.</p>}
          {shownPage?.deletedItems.map((item) => (
            <div key={item.id} className="flex items-center gap-2 border-t border-separator pt-2">
              <div className="min-w-0 flex-1">
                <div className="truncate text-row-title">{item.label}</div>
                <div className="text-caption text-text-secondary">
                  {item.kind} · {new Date(item.deletedAt).toLocaleDateString()}
                </div>
              </div>
              <Button size="sm" variant="outline" disabled={busy} onClick={() => void guard({ kind: 'restore', ids: [item.id] })}>
                Restore
              </Button>
            </div>
          ))}
          {pager(true)}
        </Card>
      )}
      {listShown && !deletedView && tab === 'review' && (
        <Card className="flex flex-col gap-4 p-3">
          {paused.length > 0 && (
            <section className="flex flex-col gap-2">
              <h3 className="text-body font-semibold">Imported rules need your review</h3>
              <p className="text-caption text-text-secondary">These legacy automatic rules are paused. Inspect each before enabling it.</p>
              {paused.map((rule) => (
                <div key={rule.id} className="flex items-center gap-2">
                  <span className="flex-1 text-row">
                    {rule.original} → {rule.replacement}
                  </span>
                  <Button
                    size="sm"
                    variant="outline"
                    onClick={() => {
                      chooseTab('corrections');
                      openEditor(null, rule);
                    }}
                  >
                    Inspect
                  </Button>
                  <Button size="sm" disabled={busy} onClick={() => void guard({ kind: 'setEnabled', ids: [rule.id], enabled: true })}>
                    Enable
                  </Button>
                </div>
              ))}
            </section>
          )}
          <SuggestionReview suggestions={shownPage?.suggestions ?? []} revision={snapshot.revision} libraryId={snapshot.libraryId} />
          {pager(true)}
        </Card>
      )}
    </>
  );
}

function SavedDictionaryTester({
  tester,
  setTester,
  busy,
  setBusy,
  profiles,
  onFailure,
}: {
  tester: { open: boolean; sentence: string; language: string; profileId: string; preview: VocabularyPreview | null };
  setTester: (t: typeof tester) => void;
  busy: boolean;
  setBusy: (busy: boolean) => void;
  profiles: { id: string; name: string; applicationIds: string[] }[];
  onFailure: () => void;
}) {
  if (!tester.open)
    return (
      <div>
        <Button size="sm" variant="ghost" onClick={() => setTester({ ...tester, open: true })}>
          Test saved dictionary
        </Button>
      </div>
    );
  const run = async () => {
    setBusy(true);
    try {
      const profile = profiles.find((p) => p.id === tester.profileId);
      const preview = await previewDictionary(tester.sentence, { language: tester.language || null, applicationId: profile?.applicationIds[0] ?? null }, null);
      setTester({ ...tester, preview });
    } catch {
      onFailure();
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card className="flex flex-col gap-2 p-3" data-testid="dictionary-tester">
      <label className="flex flex-col gap-1">
        <span className="text-row-title font-medium">Test sentence</span>
        <textarea
          rows={2}
          maxLength={30000}
          className="w-full rounded-row border border-block-stroke bg-chip-fill px-2.5 py-2 text-body outline-none focus:border-brand"
          value={tester.sentence}
          onChange={(e) => setTester({ ...tester, sentence: e.target.value, preview: null })}
        />
      </label>
      <div className="flex gap-2">
        <Input aria-label="Test language code" placeholder="Language code, e.g. en" maxLength={20} className="w-48" value={tester.language} onChange={(e) => setTester({ ...tester, language: e.target.value })} />
        <Select aria-label="Test application profile" value={tester.profileId} onChange={(e) => setTester({ ...tester, profileId: e.target.value })}>
          <option value="">Global rules</option>
          {profiles.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </Select>
      </div>
      <div className="flex gap-2">
        <Button size="sm" disabled={busy || tester.sentence === ''} onClick={() => void run()}>
          Run preview
        </Button>
        <Button size="sm" variant="ghost" onClick={() => setTester({ ...tester, open: false })}>
          Close tester
        </Button>
      </div>
      {tester.preview && <PreviewResult preview={tester.preview} />}
    </Card>
  );
}
