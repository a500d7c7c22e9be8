/**
 * The two live native snapshots (transcription state and widget
 * preferences), their setters, the model selection that waits for its
 * operation, and the local model catalogue.
 */
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import type {
  ModelOperation,
  PillStyle,
  PreferencesSnapshot,
  TranscriptionSnapshot,
  TranscriptionTarget,
  WidgetVisibility,
} from '../native/records';
import {
  onPreferencesChanged,
  onTranscriptionStateChanged,
  preferenceCommands,
  transcriptionCommands,
  type ModelCatalogEntry,
} from '../native/transcription';
import { trackOutcome } from '../observability/analytics';
import { RevisionedSnapshotStore } from './revisionedStore';

export const STORE_POLL_MS = 5000;

export const transcriptionStore = new RevisionedSnapshotStore<TranscriptionSnapshot>({
  read: transcriptionCommands.snapshot,
  listen: onTranscriptionStateChanged,
  onError: (error) => console.error('Could not synchronize transcription state:', error),
  pollMs: STORE_POLL_MS,
  shouldPoll: (value) => value?.operation?.state === 'running',
});

export const preferencesStore = new RevisionedSnapshotStore<PreferencesSnapshot>({
  read: preferenceCommands.snapshot,
  listen: onPreferencesChanged,
  onError: (error) => console.error('Could not synchronize preferences:', error),
  pollMs: STORE_POLL_MS,
});

export function useTranscriptionSnapshot(): TranscriptionSnapshot | null {
  return useSyncExternalStore(transcriptionStore.subscribe, transcriptionStore.getSnapshot);
}

export function usePreferencesSnapshot(): PreferencesSnapshot | null {
  return useSyncExternalStore(preferencesStore.subscribe, preferencesStore.getSnapshot);
}

/** Whether the preferences could not be read (and none are known yet). */
export function usePreferencesUnreadable(): boolean {
  const failed = useSyncExternalStore(preferencesStore.subscribe, preferencesStore.getReadFailed);
  return failed && preferencesStore.getSnapshot() === null;
}

async function setPreference(write: () => Promise<PreferencesSnapshot>): Promise<PreferencesSnapshot> {
  try {
    const snapshot = await write();
    preferencesStore.apply(snapshot);
    return snapshot;
  } catch (error) {
    // Back to the native truth while the caller shows the failure.
    preferencesStore.refresh().catch((refreshError) => console.error('Could not reread preferences:', refreshError));
    throw error;
  }
}

export const preferenceActions = {
  setAnalytics: (enabled: boolean) => setPreference(() => preferenceCommands.setAnalytics(enabled)),
  setPillStyle: (style: PillStyle) => setPreference(() => preferenceCommands.setPillStyle(style)),
  setVisibility: (visibility: WidgetVisibility) => setPreference(() => preferenceCommands.setVisibility(visibility)),
  setLocked: (enabled: boolean) => setPreference(() => preferenceCommands.setLocked(enabled)),
  setFollowCursor: (enabled: boolean) => setPreference(() => preferenceCommands.setFollowCursor(enabled)),
};

export function useWidgetLocked(): { widgetLocked: boolean; setWidgetLocked: (enabled: boolean) => Promise<PreferencesSnapshot> } {
  const snapshot = usePreferencesSnapshot();
  return { widgetLocked: snapshot?.widgetLocked ?? false, setWidgetLocked: preferenceActions.setLocked };
}

type OperationFetcher = () => Promise<ModelOperation | null>;

/** Settles once the operation of `requestId` has ended in the store (or can no longer be seen). */
export function waitForModelOperation(
  store: RevisionedSnapshotStore<TranscriptionSnapshot>,
  requestId: string,
  fetchOperation?: OperationFetcher,
): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    let settled = false;
    let fetching = false;
    let unsubscribe: (() => void) | null = null;
    const settle = (error?: unknown) => {
      if (settled) return;
      settled = true;
      unsubscribe?.();
      if (error === undefined) resolve();
      else reject(error);
    };
    const judge = (operation: ModelOperation) => {
      switch (operation.state) {
        case 'succeeded':
          settle();
          break;
        case 'failed':
          settle(operation.error ?? new Error('Model selection failed.'));
          break;
        case 'cancelled':
          settle(new Error('Model selection was cancelled.'));
          break;
        default:
          break;
      }
    };
    const look = () => {
      const operation = store.getSnapshot()?.operation;
      if (settled || !operation) return;
      if (operation.requestId === requestId) {
        judge(operation);
        return;
      }
      if (!fetchOperation) {
        settle(new Error('Another transcription selection superseded this request.'));
        return;
      }
      if (fetching) return;
      fetching = true;
      fetchOperation().then(
        (fetched) => {
          fetching = false;
          if (fetched && fetched.requestId === requestId) judge(fetched);
          else settle(new Error('The completed model operation is no longer available.'));
        },
        (error) => {
          fetching = false;
          settle(error);
        },
      );
    };
    unsubscribe = store.subscribe(look);
    if (settled) unsubscribe();
    look();
  });
}

/** Selects a local model or the cloud and resolves once the selection has taken effect. */
export function selectTranscriptionTarget(target: TranscriptionTarget): Promise<void> {
  return trackOutcome('model_selection', async () => {
    await transcriptionStore.start();
    const requestId = crypto.randomUUID();
    const snapshot = await transcriptionCommands.selectTarget(requestId, target);
    transcriptionStore.apply(snapshot);
    await waitForModelOperation(transcriptionStore, requestId, () => transcriptionCommands.operation(requestId));
  });
}

export type { ModelCatalogEntry };

export const modelApi = {
  catalog: transcriptionCommands.catalog,
  remove: transcriptionCommands.deleteModel,
  async cancel(jobId: string): Promise<TranscriptionSnapshot> {
    const snapshot = await transcriptionCommands.cancelOperation(jobId);
    transcriptionStore.apply(snapshot);
    return snapshot;
  },
};

export function useModelCatalog() {
  const [models, setModels] = useState<ModelCatalogEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const request = useRef(0);
  const refresh = useCallback(async (): Promise<ModelCatalogEntry[]> => {
    const mine = ++request.current;
    setLoading(true);
    setError(null);
    try {
      const list = await modelApi.catalog();
      if (mine !== request.current) return list;
      setModels(list);
      setLoading(false);
      return list;
    } catch (failure) {
      if (mine !== request.current) return [];
      setError('Could not load local models. Try again.');
      setLoading(false);
      throw failure;
    }
  }, []);
  useEffect(() => {
    refresh().catch(() => undefined);
    return () => {
      request.current += 1;
    };
  }, [refresh]);
  return { models, loading, error, refresh };
}
