/**
 * The Dictionary page: one query page of the active library at a time,
 * with search, filters, bulk actions, review and the trash. Every change
 * is one mutation sent with the revision and library it was based on, so
 * an edit made meanwhile elsewhere is refused rather than overwritten.
 * The page's jobs live in their own hooks (query, selection, mutations,
 * bulk delete, tester); this file lays them out.
 */
import { BookOpen } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import type { VocabularySnapshot } from '../../native/dictionary';
import { dictionaryResource, startVocabularySync } from '../../stores/dictionary';
import { Button } from '../../ui/Button';
import { cn } from '../../ui/cn';
import { Notice } from '../../ui/Notice';
import { useFocusBackAfter } from '../../ui/focus';
import { DashboardPage, DashboardPageHeader } from '../blocks';
import { useResource } from '../../stores/resourceStore';
import { DictionaryEntryEditor } from './DictionaryEntryEditor';
import { DictionaryEntryList } from './DictionaryEntryList';
import { DeletedItemsView, ReviewView } from './DictionaryOtherViews';
import { DictionaryListBar, DictionaryViewBar } from './DictionaryToolbars';
import { DictionaryTools } from './DictionaryTools';
import { OPEN_FAILED, PAGE_SIZE, PREVIEW_FAILED, entryRows, pagerText, pausedLegacyRules, reviewCount, type Filter, type Sort, type Tab } from './dictionaryPage';
import { SavedDictionaryTester } from './SavedDictionaryTester';
import { blankCorrection, blankWord, plural, type Rule, type Term } from './dictionaryText';
import { useBulkDelete } from './useBulkDelete';
import { useDictionaryMutations } from './useDictionaryMutations';
import { useDictionaryQuery } from './useDictionaryQuery';
import { useDictionarySelection } from './useDictionarySelection';
import { useSavedDictionaryTester } from './useSavedDictionaryTester';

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
      <DictionaryBody key={snapshot.libraryId} snapshot={snapshot} loaded={library.loaded} resourceError={bannerText} />
    </DashboardPage>
  );
}

interface Editor {
  term: Term | null;
  rule: Rule | null;
  libraryId: string;
  counter: number;
}

function DictionaryBody({ snapshot, loaded, resourceError }: { snapshot: VocabularySnapshot; loaded: boolean; resourceError: string | null }) {
  const [tab, setTab] = useState<Tab>('words');
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<Filter>('all');
  const [sort, setSort] = useState<Sort>('name');
  const [pageIndex, setPageIndex] = useState(0);
  const [editor, setEditor] = useState<Editor | null>(null);
  const editorCounter = useRef(0);
  const [toolsOpen, setToolsOpen] = useState(false);
  const [deletedView, setDeletedView] = useState(false);

  const terms = snapshot.terms as unknown as Term[];
  const rules = snapshot.rules as unknown as Rule[];
  const profiles = snapshot.profiles as unknown as { id: string; name: string; applicationIds: string[] }[];
  const view = deletedView ? 'deleted' : tab;

  const query = useDictionaryQuery(snapshot, { enabled: loaded && !toolsOpen, view, sort, search, filter, pageIndex }, setPageIndex);
  const selection = useDictionarySelection(snapshot);
  const { busy, runExclusive, mutate, actionError, setActionError } = useDictionaryMutations(snapshot);
  const bulkDelete = useBulkDelete(snapshot, mutate, () => {
    selection.clear();
    setEditor(null);
  });
  const tester = useSavedDictionaryTester(profiles, runExclusive, () => setActionError(PREVIEW_FAILED));

  const liveEditor = editor && editor.libraryId === snapshot.libraryId ? editor : null;
  // Saving or closing the editor takes its controls away: the focus goes
  // back to the row or the button that opened it.
  const editorOpener = useRef<HTMLElement | null>(null);
  useFocusBackAfter(liveEditor !== null, () => editorOpener.current);
  const openEditor = (term: Term | null, rule: Rule | null) => {
    editorOpener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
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
    selection.clear();
    bulkDelete.cancel();
    setPageIndex(0);
    setEditor(null);
    setDeletedView(false);
    setToolsOpen(false);
  };

  const setEnabled = (ids: string[], enabled: boolean) => void mutate({ kind: 'setEnabled', ids, enabled });
  const deletedCount = snapshot.deletedItems.length;
  const banner = actionError ?? query.error ?? resourceError;
  const listView = !toolsOpen && !deletedView && tab !== 'review';
  // The trash and the review page by what the native side says is next, not by the count.
  const pager =
    query.total > PAGE_SIZE && (
      <div className="flex items-center justify-end gap-2 text-caption" data-testid="pager">
        <Button size="sm" variant="outline" disabled={pageIndex === 0 || query.loading} onClick={() => setPageIndex(Math.max(0, pageIndex - 1))}>
          Previous
        </Button>
        <span className="whitespace-nowrap tabular-nums">{pagerText(pageIndex, query.total)}</span>
        <Button size="sm" variant="outline" disabled={query.loading || query.page?.nextOffset === null} onClick={() => setPageIndex(pageIndex + 1)}>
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
            <p key={i} className="wrap-anywhere">
              {warning}
            </p>
          ))}
        </details>
      )}
      <DictionaryViewBar
        tab={tab}
        deletedView={deletedView}
        toolsOpen={toolsOpen}
        reviewCount={reviewCount(snapshot)}
        deletedCount={deletedCount}
        onChooseTab={chooseTab}
        onToggleDeleted={() => {
          setDeletedView(!deletedView);
          setPageIndex(0);
          setSearch('');
          setToolsOpen(false);
          setEditor(null);
        }}
        onToggleTools={() => {
          setToolsOpen(!toolsOpen);
          setDeletedView(false);
          setEditor(null);
        }}
      />
      {toolsOpen && <DictionaryTools key={snapshot.libraryId} snapshot={snapshot} />}
      {listView && (
        <DictionaryListBar
          tab={tab}
          search={search}
          filter={filter}
          sort={sort}
          loaded={loaded}
          onSearch={(text) => {
            setSearch(text);
            setPageIndex(0);
          }}
          onFilter={(next) => {
            setFilter(next);
            setPageIndex(0);
          }}
          onSort={setSort}
          onAdd={() => (tab === 'words' ? openEditor(blankWord(), null) : openEditor(null, blankCorrection()))}
        />
      )}
      {query.loading && <p className="text-caption text-text-faint">Updating dictionary…</p>}
      {bulkDelete.undoIds.length > 0 && (
        <Notice
          tone="success"
          body="Entries deleted"
          action={
            <Button size="sm" variant="outline" disabled={busy} onClick={() => void bulkDelete.undo()}>
              Undo deletion
            </Button>
          }
        />
      )}
      {listView && (
        <div className={cn('grid gap-3', liveEditor && 'md:grid-cols-[1fr_minmax(280px,0.85fr)]')}>
          <div className={cn('flex min-w-0 flex-col gap-2', liveEditor && 'max-md:hidden')}>
            <DictionaryEntryList
              tab={tab}
              rows={entryRows(query.page, tab)}
              waiting={!loaded || (!query.page && query.error === null)}
              queryRunning={query.loading}
              filtered={search !== '' || filter !== 'all'}
              selected={selection.selected}
              onChoose={selection.choose}
              onClearSelection={selection.clear}
              busy={busy}
              onSetEnabled={setEnabled}
              onOpen={openById}
              pendingDelete={bulkDelete.pending}
              onPrepareDelete={() => bulkDelete.prepare(selection.selected)}
              onConfirmDelete={() => void bulkDelete.confirm()}
              onCancelDelete={bulkDelete.cancel}
              pager={{ index: query.shownIndex, total: query.total, last: query.lastPage, onChange: setPageIndex }}
            />
            <SavedDictionaryTester tester={tester} busy={busy} profiles={profiles} />
          </div>
          {liveEditor && (
            <DictionaryEntryEditor key={liveEditor.counter} term={liveEditor.term} rule={liveEditor.rule} snapshot={snapshot} onClose={() => setEditor(null)} />
          )}
        </div>
      )}
      {!toolsOpen && deletedView && <DeletedItemsView count={deletedCount} page={query.page} busy={busy} mutate={mutate} pager={pager} />}
      {!toolsOpen && !deletedView && tab === 'review' && (
        <ReviewView
          paused={pausedLegacyRules(snapshot).slice(0, PAGE_SIZE)}
          page={query.page}
          revision={snapshot.revision}
          libraryId={snapshot.libraryId}
          busy={busy}
          mutate={mutate}
          onInspect={(rule) => {
            chooseTab('corrections');
            openEditor(null, rule);
          }}
          pager={pager}
        />
      )}
    </>
  );
}
