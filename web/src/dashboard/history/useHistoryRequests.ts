/**
 * The History page's state that outlives the page itself, held by the
 * dashboard: the search (debounced into the history store), the request
 * to open one dictation (from the dictionary's "Open dictation" and the
 * native correction shortcut) with the record it names, and the export,
 * clear and delete actions with their toasts.
 */
import { useCallback, useEffect, useRef, useState } from 'react';
import { nativeErrorMessage } from '../../native/commands';
import { dictionaryClient } from '../../native/dictionary';
import { historyCommands, onCorrectLastDictation } from '../../native/history';
import { useNativeListener } from '../../native/listening';
import type { HistoryRecord } from '../../native/records';
import { historyActions, historyPageResource, setHistoryQuery } from '../../stores/history';
import { notificationStore } from '../../stores/notifications';
import { useResource } from '../../stores/resourceStore';
import { OPEN_HISTORY_EVENT } from '../pageEvents';
import type { FocusRequest } from './HistoryPage';

export const SEARCH_DEBOUNCE_MS = 250;
const RECORD_ID_LIMIT = 255;

export function useHistoryRequests(showHistory: () => void) {
  const history = useResource(historyPageResource);
  const [search, setSearch] = useState('');
  const [focusRequest, setFocusRequest] = useState<FocusRequest | null>(null);
  const [focusedRecord, setFocusedRecord] = useState<HistoryRecord | null>(null);
  const [exporting, setExporting] = useState(false);
  const mounted = useRef(true);
  const show = useRef(showHistory);
  show.current = showHistory;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The search reaches the history store 250 ms after the last keystroke (and once at start).
  useEffect(() => {
    const timer = setTimeout(() => setHistoryQuery(0, search), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [search]);

  // The focused record is read again whenever the request or the history changes.
  const revision = history.data.revision;
  useEffect(() => {
    if (!focusRequest) {
      setFocusedRecord(null);
      return;
    }
    let current = true;
    dictionaryClient.getHistoryRecord(focusRequest.id).then(
      (record) => {
        if (current) setFocusedRecord(record as unknown as HistoryRecord);
      },
      () => {
        if (!current) return;
        setFocusedRecord(null);
        setFocusRequest(null);
        notificationStore.addNotification('info', 'That dictation is no longer in retained history.');
      },
    );
    return () => {
      current = false;
    };
  }, [focusRequest, revision]);

  const openOn = useCallback((request: FocusRequest | null, record?: HistoryRecord) => {
    show.current();
    setSearch('');
    if (record) setFocusedRecord(record);
    if (request) setFocusRequest(request);
  }, []);

  // The dictionary page's "Open dictation".
  useEffect(() => {
    const onOpen = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (typeof detail !== 'string' || detail.length === 0 || detail.length > RECORD_ID_LIMIT) return;
      openOn({ id: detail, key: Date.now(), edit: false });
    };
    window.addEventListener(OPEN_HISTORY_EVENT, onOpen);
    return () => window.removeEventListener(OPEN_HISTORY_EVENT, onOpen);
  }, [openOn]);

  // The native correction shortcut: open the newest dictation for editing.
  useNativeListener(
    () =>
      onCorrectLastDictation(() => {
        historyCommands.page(0, 1, '').then(
          (latest) => {
            if (!mounted.current) return;
            const record = latest.records[0];
            if (record) openOn({ id: record.id, key: Date.now(), edit: true }, record);
            else {
              openOn(null);
              notificationStore.addNotification('info', 'Dictate something first, then correct it here.');
            }
          },
          () => {
            if (mounted.current) notificationStore.addNotification('error', 'Could not open the latest dictation.');
          },
        );
      }),
    [openOn],
    (error) => console.error('Could not listen for correct-last-dictation:', error),
  );

  const deleteRecord = useCallback((id: string) => {
    setFocusRequest((request) => (request?.id === id ? null : request));
    historyActions.remove(id).catch((error) => {
      console.error('Failed to delete record:', error);
      notificationStore.addNotification('error', 'Could not delete this transcription.');
    });
  }, []);

  const exportHistory = async () => {
    if (exporting || history.data.records.length === 0) return;
    setExporting(true);
    try {
      const { path, recordCount } = await historyCommands.export();
      if (path === '') return;
      notificationStore.addNotification('success', `Exported ${recordCount} transcription${recordCount === 1 ? '' : 's'} to CSV.`);
    } catch (error) {
      notificationStore.addNotification('error', 'Failed to export history: ' + nativeErrorMessage(error));
    } finally {
      setExporting(false);
    }
  };

  const clearHistory = () => {
    setFocusRequest(null);
    historyActions.clear().catch((error) => {
      console.error('Failed to clear history:', error);
      notificationStore.addNotification('error', 'Could not clear history.');
    });
  };

  return { search, setSearch, focusRequest, focusedRecord, exporting, exportHistory, clearHistory, deleteRecord };
}
