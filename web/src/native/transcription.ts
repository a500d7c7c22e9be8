/**
 * The transcription engine's and the widget preferences' commands and
 * events: both snapshots are checked revisioned records, and every
 * preference setter answers the new preferences snapshot. The model
 * catalogue is read through its check as well.
 */
import type { UnlistenFn } from './bridge';
import { listenNative, nativeCommand } from './commands';
import { bool, finite, invokeChecked, list, record, text } from './recordChecks';
import type { ModelOperation, PillStyle, PreferencesSnapshot, TranscriptionSnapshot, TranscriptionTarget, WidgetVisibility } from './records';

export interface ModelCatalogEntry {
  name: string;
  display_name: string;
  size_mb: number;
  downloaded: boolean;
}

const isModelCatalog = list(
  64,
  record({ name: text(128), display_name: text(256), size_mb: (v) => finite(v) && (v as number) >= 0, downloaded: bool }),
);

export const transcriptionCommands = {
  snapshot: (): Promise<TranscriptionSnapshot> => nativeCommand('get_transcription_snapshot'),
  selectTarget: (requestId: string, target: TranscriptionTarget): Promise<TranscriptionSnapshot> =>
    nativeCommand('select_transcription_target', { request: { requestId, target } }),
  operation: (jobId: string): Promise<ModelOperation | null> => nativeCommand('get_model_operation', { jobId }),
  cancelOperation: (jobId: string): Promise<TranscriptionSnapshot> => nativeCommand('cancel_model_operation', { jobId }),
  catalog: () => invokeChecked<ModelCatalogEntry[]>('get_models', {}, isModelCatalog, 'Invalid native model catalogue'),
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
