/** One recording controller per pill page, bound to the native commands and shortcut events. */
import { useEffect, useRef, useSyncExternalStore } from 'react';
import { cancelRecording, onRecordingEvent, playRecordingCue, recordingCall, type RecordingCommand, type RecordingEvent, type RecordingEventPayload } from '../native/recording';
import {
  RecordingController,
  START_TIMEOUT_MS,
  STOP_TIMEOUT_MS,
  TRANSCRIBE_TIMEOUT_MS,
  type TranscriptionResult,
} from './recordingController';
import { invokeRecordingCommand } from '../native/recordingIpc';

type Payload = RecordingEventPayload;
const sessionOf = (payload: Payload) => (typeof payload?.sessionId === 'string' ? payload.sessionId : undefined);

export function createBoundController(isLocked: () => boolean, onError: (error: unknown, command: string) => void) {
  const call = (command: string, args: Record<string, unknown>) => recordingCall(command as RecordingCommand, { sessionId: String(args.sessionId) });
  return new RecordingController({
    isLocked,
    start: (id) => invokeRecordingCommand(call, 'start_recording', id, START_TIMEOUT_MS),
    stop: (id) => invokeRecordingCommand(call, 'stop_recording', id, STOP_TIMEOUT_MS),
    transcribe: (id) => invokeRecordingCommand<TranscriptionResult>(call, 'transcribe_and_inject', id, TRANSCRIBE_TIMEOUT_MS),
    cancel: (id) => cancelRecording(id),
    onError,
    onAutoStop: () => void playRecordingCue('stop').catch(() => undefined),
  });
}

/** Subscribes `controller` to the seven native recording events; resolves with the function that ends them. */
export function listenForRecordingEvents(controller: RecordingController, alive: () => boolean): Promise<() => void> {
  const handlers: [RecordingEvent, (payload: Payload) => void][] = [
    ['push-to-talk-start', (p) => void controller.begin('push-to-talk', sessionOf(p))],
    ['push-to-talk-stop', (p) => void controller.finish('push-to-talk', sessionOf(p))],
    ['toggle-recording-start', (p) => void controller.begin('toggle', sessionOf(p))],
    ['toggle-recording-stop', (p) => void controller.finish('toggle', sessionOf(p))],
    ['recording-cancelled', (p) => {
      const id = sessionOf(p);
      if (id) controller.cancelledByNative(id);
    }],
    ['recording-limit-reached', (p) => {
      const id = sessionOf(p);
      if (id) controller.limitReached(id);
    }],
    ['external-recording-confirmed', () => void controller.begin('click')],
  ];
  return Promise.all(
    handlers.map(([event, handle]) =>
      onRecordingEvent(event, (payload) => {
        if (alive()) handle(payload ?? {});
      }).catch((error) => {
        console.error(`Failed to register ${event}:`, error);
        return null;
      }),
    ),
  ).then((stops) => () => {
    for (const stop of stops) void stop?.().catch(() => undefined);
  });
}

export function useRecording(isLocked: boolean, onError: (error: unknown, command: string) => void) {
  const locked = useRef(isLocked);
  const errors = useRef(onError);
  locked.current = isLocked;
  errors.current = onError;
  const controllerRef = useRef<RecordingController | null>(null);
  if (!controllerRef.current)
    controllerRef.current = createBoundController(() => locked.current, (error, command) => errors.current(error, command));
  const controller = controllerRef.current;
  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot);

  useEffect(() => {
    if (isLocked) void controller.cancel();
  }, [isLocked, controller]);

  useEffect(() => {
    let disposed = false;
    let stop: (() => void) | null = null;
    void listenForRecordingEvents(controller, () => !disposed).then((end) => {
      if (disposed) end();
      else stop = end;
    });
    const onUnload = () => void controller.cancel();
    window.addEventListener('pagehide', onUnload);
    return () => {
      disposed = true;
      stop?.();
      window.removeEventListener('pagehide', onUnload);
      void controller.cancel();
    };
  }, [controller]);

  return { ...snapshot, controller };
}
