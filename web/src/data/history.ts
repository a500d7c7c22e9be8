/** The history page, the recent dictations and the statistics, cached for the dashboard's views. */
import { useSyncExternalStore } from 'react';
import { listen, nativeCommand } from '../native/commands';
import type { HistoryPage, HistoryRecord, StatisticsSnapshot } from '../native/records';
import { ResourceStore, type ResourceState } from './resourceStore';

export const HISTORY_PAGE_SIZE = 100;
export const HISTORY_QUERY_LIMIT = 500;
const RECENT_LIMIT = 5;

export interface HistoryPageData extends HistoryPage {
  offset: number;
  query: string;
}

let params = { offset: 0, query: '' };

export function historyParams(): { offset: number; query: string } {
  return params;
}

async function readHistoryPage(): Promise<HistoryPageData> {
  const used = params;
  let page = await nativeCommand('get_history_page', { offset: used.offset, query: used.query, limit: HISTORY_PAGE_SIZE });
  let offset = used.offset;
  // The page asked for lies beyond the end (its last record was deleted): show the last page there is.
  if (params === used && used.offset > 0 && used.offset >= page.total) {
    offset = Math.max(0, Math.floor((page.total - 1) / HISTORY_PAGE_SIZE) * HISTORY_PAGE_SIZE);
    params = { offset, query: used.query };
    page = await nativeCommand('get_history_page', { offset, query: used.query, limit: HISTORY_PAGE_SIZE });
  }
  return { ...page, offset, query: used.query };
}

export const EMPTY_HISTORY_PAGE: HistoryPageData = { records: [], total: 0, nextOffset: null, revision: 0, offset: 0, query: '' };

export const historyPageResource = new ResourceStore<HistoryPageData>(readHistoryPage, EMPTY_HISTORY_PAGE);
export const statisticsResource = new ResourceStore<StatisticsSnapshot | null>(
  () => nativeCommand('get_statistics_snapshot'),
  null,
);
export const recentHistoryResource = new ResourceStore<HistoryRecord[]>(
  async () => (await nativeCommand('get_history_page', { offset: 0, limit: RECENT_LIMIT, query: '' })).records,
  [],
);

export function setHistoryQuery(offset: number, query: string = params.query): void {
  if (!Number.isSafeInteger(offset) || offset < 0) return;
  params = { offset, query: query.slice(0, HISTORY_QUERY_LIMIT) };
  void historyPageResource.invalidate();
}

export async function refreshHistoryData(): Promise<void> {
  await Promise.all([historyPageResource.invalidate(), statisticsResource.invalidate(), recentHistoryResource.invalidate()]);
}

export const historyActions = {
  async remove(id: string): Promise<void> {
    await nativeCommand('delete_history_record', { id });
    historyPageResource.update((page) => {
      const records = page.records.filter((record) => record.id !== id);
      return { ...page, records, total: Math.max(0, page.total - (page.records.length - records.length)) };
    });
    await refreshHistoryData();
  },
  async clear(): Promise<void> {
    await nativeCommand('clear_history');
    params = { offset: 0, query: params.query };
    historyPageResource.update((page) => ({ ...page, records: [], total: 0, nextOffset: null, offset: 0 }));
    await refreshHistoryData();
  },
};

let historyListener: { unlisten: (() => Promise<void>) | null; stopped: boolean } | null = null;

export function startHistorySync(): void {
  if (historyListener) return;
  const mine: { unlisten: (() => Promise<void>) | null; stopped: boolean } = { unlisten: null, stopped: false };
  historyListener = mine;
  listen('transcription-recorded', () => {
    if (historyListener !== mine) return;
    params = { offset: 0, query: params.query };
    void refreshHistoryData();
  }).then(
    (unlisten) => {
      if (mine.stopped) void unlisten().catch(() => undefined);
      else mine.unlisten = unlisten;
    },
    (error) => {
      console.error('Could not synchronize history:', error);
      if (historyListener === mine) historyListener = null;
    },
  );
}

export function stopHistorySync(): void {
  const current = historyListener;
  historyListener = null;
  if (!current) return;
  current.stopped = true;
  void current.unlisten?.().catch(() => undefined);
}

export function useResource<T>(resource: ResourceStore<T>): ResourceState<T> {
  return useSyncExternalStore(resource.subscribe, resource.getSnapshot);
}
