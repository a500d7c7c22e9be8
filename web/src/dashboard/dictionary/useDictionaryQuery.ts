/**
 * The Dictionary page's query: one page of the active library for the
 * current view, filter, sort, search and page index. It runs at once, or
 * 200 ms after the last keystroke while searching; a reply for inputs
 * that changed meanwhile, or for another library, is dropped; a reply
 * newer than the snapshot makes the snapshot reload.
 */
import { useEffect, useState } from 'react';
import { queryDictionary, type VocabularySnapshot } from '../../native/dictionary';
import { dictionaryResource } from '../../stores/dictionary';
import { PAGE_SIZE, QUERY_FAILED, lastPageIndex, type Filter, type QueryPage, type Sort } from './dictionaryPage';

export const SEARCH_DEBOUNCE_MS = 200;

export interface QueryInputs {
  /** The query runs only while the snapshot has loaded and the tools panel is closed. */
  enabled: boolean;
  view: string;
  sort: Sort;
  search: string;
  filter: Filter;
  pageIndex: number;
}

export function useDictionaryQuery(snapshot: VocabularySnapshot, inputs: QueryInputs, setPageIndex: (index: number) => void) {
  const [page, setPage] = useState<QueryPage | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { enabled: run, view, sort, search, filter, pageIndex } = inputs;
  const enabled = filter === 'all' ? null : filter === 'active';

  useEffect(() => {
    if (!run) return;
    let current = true;
    const request = { view, sort, search, offset: pageIndex * PAGE_SIZE, limit: PAGE_SIZE, enabled };
    const timer = setTimeout(
      () => {
        setLoading(true);
        queryDictionary(request).then(
          (reply) => {
            if (!current) return;
            const result = reply as unknown as QueryPage;
            setLoading(false);
            if (result.libraryId !== snapshot.libraryId) return;
            setError(null);
            setPage(result);
            if (result.revision > snapshot.revision) void dictionaryResource.invalidate();
          },
          () => {
            if (!current) return;
            setLoading(false);
            setError(QUERY_FAILED);
          },
        );
      },
      search !== '' ? SEARCH_DEBOUNCE_MS : 0,
    );
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [run, view, sort, search, pageIndex, enabled, snapshot.libraryId, snapshot.revision]);

  const shownPage = page && page.libraryId === snapshot.libraryId ? page : null;
  const total = shownPage?.total ?? 0;
  const lastPage = lastPageIndex(total);
  // Deleting the last page's entries moves the view back once the next reply has come.
  useEffect(() => {
    if (shownPage && !loading && pageIndex > lastPage) setPageIndex(lastPage);
  }, [shownPage, loading, pageIndex, lastPage, setPageIndex]);

  return { page: shownPage, loading, error, total, lastPage, shownIndex: Math.min(pageIndex, lastPage) };
}
