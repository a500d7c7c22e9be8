/** The history page, the recent dictations and the statistics, cached for the dashboard's views. */
import { historyCommands, onTranscriptionRecorded } from '../native/history';
import { holdListener } from '../native/listening';
import type { HistoryPage, HistoryRecord, StatisticsSnapshot } from '../native/records';
import { ResourceStore } from './resourceStore';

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
  let page = await historyCommands.page(used.offset, HISTORY_PAGE_SIZE, used.query);
  let offset = used.offset;
  // The page asked for lies beyond the end (its last record was deleted): show the last page there is.
  if (params === used && used.offset > 0 && used.offset >= page.total) {
    offset = Math.max(0, Math.floor((page.total - 1) / HISTORY_PAGE_SIZE) * HISTORY_PAGE_SIZE);
    params = { offset, query: used.query };
    page = await historyCommands.page(offset, HISTORY_PAGE_SIZE, used.query);
  }
  return { ...page, offset, query: used.query };
}

export const EMPTY_HISTORY_PAGE: HistoryPageData = { records: [], total: 0, nextOffset: null, revision: 0, offset: 0, query: '' };

export const historyPageResource = new ResourceStore<HistoryPageData>(readHistoryPage, EMPTY_HISTORY_PAGE);
export const statisticsResource = new ResourceStore<StatisticsSnapshot | null>(
  () => historyCommands.statistics(),
  null,
);
export const recentHistoryResource = new ResourceStore<HistoryRecord[]>(
  async () => (await historyCommands.page(0, RECENT_LIMIT, '')).records,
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
    await historyCommands.remove(id);
    historyPageResource.update((page) => {
      const records = page.records.filter((record) => record.id !== id);
      return { ...page, records, total: Math.max(0, page.total - (page.records.length - records.length)) };
    });
    await refreshHistoryData();
  },
  async clear(): Promise<void> {
    await historyCommands.clear();
    params = { offset: 0, query: params.query };
    historyPageResource.update((page) => ({ ...page, records: [], total: 0, nextOffset: null, offset: 0 }));
    await refreshHistoryData();
  },
};

let stopHistoryListener: (() => void) | null = null;

/** Keeps the cached history in step with new dictations until `stopHistorySync`. */
export function startHistorySync(): void {
  if (stopHistoryListener) return;
  const stop: () => void = holdListener(
    onTranscriptionRecorded(() => {
      if (stopHistoryListener !== stop) return;
      params = { offset: 0, query: params.query };
      void refreshHistoryData();
    }),
    (error) => {
      console.error('Could not synchronize history:', error);
      if (stopHistoryListener === stop) stopHistoryListener = null;
    },
  );
  stopHistoryListener = stop;
}

export function stopHistorySync(): void {
  const stop = stopHistoryListener;
  stopHistoryListener = null;
  stop?.();
}
