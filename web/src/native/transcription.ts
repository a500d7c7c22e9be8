/**
 * The transcription engine's and the widget preferences' commands and
 * events: both snapshots are checked revisioned records, and every
 * preference setter answers the new preferences snapshot.
 */
import type { UnlistenFn } from './bridge';
import { listenNative, nativeCommand } from './commands';
import type { ModelOperation, PillStyle, PreferencesSnapshot, TranscriptionSnapshot, TranscriptionTarget, WidgetVisibility } from './records';

export interface ModelCatalogEntry {
  name: string;
  display_name: string;
  size_mb: number;
  downloaded: boolean;
}

export const transcriptionCommands = {
  snapshot: (): Promise<TranscriptionSnapshot> => nativeCommand('get_transcription_snapshot'),
  selectTarget: (requestId: string, target: TranscriptionTarget): Promise<TranscriptionSnapshot> =>
    nativeCommand('select_transcription_target', { request: { requestId, target } }),
  operation: (jobId: string): Promise<ModelOperation | null> => nativeCommand('get_model_operation', { jobId }),
  cancelOperation: (jobId: string): Promise<TranscriptionSnapshot> => nativeCommand('cancel_model_operation', { jobId }),
  catalog: () => nativeCommand<ModelCatalogEntry[]>('get_models'),
  deleteModel: (modelName: string) => nativeCommand<unknown>('delete_model', { modelName }),
};

export const onTranscriptionStateChanged = (handler: (snapshot: TranscriptionSnapshot) => void): Promise<UnlistenFn> =>
  listenNative('transcription-state-changed', handler);

export const preferenceCommands = {
  snapshot: (): Promise<PreferencesSnapshot> => nativeCommand('get_preferences_snapshot'),
  setAnalytics: (enabled: boolean): Promise<PreferencesSnapshot> => nativeCommand('set_preference_analytics', { enabled }),
  setPillStyle: (style: PillStyle): Promise<PreferencesSnapshot> => nativeCommand('set_preference_pill_style', { style }),
  setVisibility: (visibility: WidgetVisibility): Promise<PreferencesSnapshot> => nativeCommand('set_widget_visibility', { visibility }),
  setLocked: (enabled: boolean): Promise<PreferencesSnapshot> => nativeCommand('set_preference_widget_locked', { enabled }),
  setFollowCursor: (enabled: boolean): Promise<PreferencesSnapshot> => nativeCommand('set_preference_follow_cursor', { enabled }),
};

export const onPreferencesChanged = (handler: (snapshot: PreferencesSnapshot) => void): Promise<UnlistenFn> =>
  listenNative('preferences-changed', handler);
