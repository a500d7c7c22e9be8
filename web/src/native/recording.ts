/**
 * The recording commands of one take (each keyed by its session id) and
 * the native events that start and end takes from shortcuts.
 */
import { invoke, listen, type UnlistenFn } from './bridge';

export type RecordingCommand = 'start_recording' | 'stop_recording' | 'transcribe_and_inject' | 'cancel_recording_session';

/** One command of a take; the time-outs around them are the recording controller's. */
export const recordingCall = (command: RecordingCommand, args: { sessionId: string }) => invoke(command, args);

export const cancelRecording = (sessionId: string) => invoke<void>('cancel_recording_session', { sessionId });

export const playRecordingCue = (phase: 'start' | 'stop') => invoke<void>('play_recording_cue', { phase });

export type RecordingEventPayload = { sessionId?: unknown } | null | undefined;

export const RECORDING_EVENTS = [
  'push-to-talk-start',
  'push-to-talk-stop',
  'toggle-recording-start',
  'toggle-recording-stop',
  'recording-cancelled',
  'recording-limit-reached',
  'external-recording-confirmed',
] as const;
export type RecordingEvent = (typeof RECORDING_EVENTS)[number];

export const onRecordingEvent = (event: RecordingEvent, handler: (payload: RecordingEventPayload) => void): Promise<UnlistenFn> =>
  listen<RecordingEventPayload>(event, ({ payload }) => handler(payload));

/** Live microphone levels while a take records. */
export const onAudioLevels = (handler: (payload: unknown) => void): Promise<UnlistenFn> =>
  listen<unknown>('audio-levels', ({ payload }) => handler(payload));
