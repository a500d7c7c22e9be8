/** The history and statistics commands and events; page and statistics replies are checked records. */
import { invoke, listen, type UnlistenFn } from './bridge';
import { nativeCommand } from './commands';
import type { HistoryPage, StatisticsSnapshot } from './records';

export interface HistoryExport {
  /** Empty when the user cancelled the save dialog. */
  path: string;
  recordCount: number;
}

export const historyCommands = {
  page: (offset: number, limit: number, query: string): Promise<HistoryPage> =>
    nativeCommand('get_history_page', { offset, limit, query }),
  statistics: (): Promise<StatisticsSnapshot> => nativeCommand('get_statistics_snapshot'),
  remove: (id: string) => invoke<void>('delete_history_record', { id }),
  clear: () => invoke<void>('clear_history'),
  async export(): Promise<HistoryExport> {
    const reply = await invoke<{ path?: unknown; record_count?: unknown } | null>('export_history');
    // No answer or no path: the save dialog was cancelled.
    if (!reply || typeof reply.path !== 'string') return { path: '', recordCount: 0 };
    return { path: reply.path, recordCount: Number(reply.record_count) };
  },
  /** Saves the statistics card's PNG through a save dialog; false or null when the user cancelled. */
  saveStatsImage: (png: number[]) => invoke<boolean | null>('save_stats_image', { bytes: png }),
};

/** A dictation was kept: the history and the statistics changed. */
export const onTranscriptionRecorded = (handler: () => void): Promise<UnlistenFn> => listen('transcription-recorded', () => handler());

/** The native correction shortcut: the user wants to correct the newest dictation. */
export const onCorrectLastDictation = (handler: () => void): Promise<UnlistenFn> => listen('correct-last-dictation', () => handler());
