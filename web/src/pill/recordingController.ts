/**
 * The page-side owner of the take in the pill window. It turns shortcut
 * events and pill clicks into one dictation's commands and keeps at most
 * one take: events that arrive late, twice or for another take are matched
 * by session id and mode, and a completion starts at most once per take.
 * The native recording registry is the authority; this stays in step.
 */

export type RecordingState = 'idle' | 'listening' | 'processing';
export type RecordingMode = 'none' | 'push-to-talk' | 'toggle' | 'click';
export type StartMode = Exclude<RecordingMode, 'none'>;

export interface RecordingSnapshot {
  state: RecordingState;
  recordingMode: RecordingMode;
  deliveredTakes: number;
}

export interface TranscriptionResult {
  finalText?: string | null;
}

export interface RecordingDependencies {
  isLocked: () => boolean;
  start: (id: string) => Promise<unknown>;
  stop: (id: string) => Promise<unknown>;
  transcribe: (id: string) => Promise<TranscriptionResult | null | undefined>;
  cancel: (id: string) => Promise<unknown>;
  onError: (error: unknown, command: string) => void;
  onAutoStop: () => void;
}

interface Session {
  id: string;
  start: Promise<unknown>;
  completion: Promise<void> | null;
  cancellation: Promise<unknown> | null;
  cancelled: boolean;
  delivered: boolean;
  timer: ReturnType<typeof setTimeout> | null;
}

export const AUTO_STOP_MS = 120_000;
export const START_TIMEOUT_MS = 15_000;
export const STOP_TIMEOUT_MS = 15_000;
export const TRANSCRIBE_TIMEOUT_MS = 600_000;

const INITIAL: RecordingSnapshot = { state: 'idle', recordingMode: 'none', deliveredTakes: 0 };

/** The next microtask: the new state is published before the command leaves. */
const nextMicrotask = <T>(run: () => Promise<T>): Promise<T> => Promise.resolve().then(run);

export class RecordingController {
  private snapshot: RecordingSnapshot = INITIAL;
  private readonly listeners = new Set<() => void>();
  private session: Session | null = null;
  private waiting: { mode: StartMode; id: string; finished: boolean } | null = null;

  constructor(private readonly deps: RecordingDependencies) {}

  getSnapshot = (): RecordingSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  async begin(mode: StartMode, sessionId?: string): Promise<void> {
    const current = this.session;
    // The native side frees the take's lease just before transcribe_and_inject
    // answers, so a press right after the text landed can arrive while this
    // take is still completing here: it waits for that end instead of being
    // cancelled (one such press at a time).
    if (!this.deps.isLocked() && current?.completion && sessionId && sessionId !== current.id && !this.waiting) {
      this.waiting = { mode, id: sessionId, finished: false };
      return;
    }
    if (this.deps.isLocked() || this.session) {
      if (sessionId && sessionId !== this.session?.id) {
        try {
          await this.deps.cancel(sessionId);
        } catch (error) {
          this.deps.onError(error, 'cancel_recording_session');
        }
      }
      return;
    }
    const id = sessionId ?? crypto.randomUUID();
    const session: Session = {
      id,
      start: nextMicrotask(() => this.deps.start(id)),
      completion: null,
      cancellation: null,
      cancelled: false,
      delivered: false,
      timer: null,
    };
    // The start's failure is handled below; this keeps it from counting as unhandled meanwhile.
    session.start.catch(() => undefined);
    this.session = session;
    this.publish('listening', mode);
    session.timer = setTimeout(() => {
      session.timer = null;
      if (this.session !== session || session.completion) return;
      this.deps.onAutoStop();
      void this.finish();
    }, AUTO_STOP_MS);
    try {
      await session.start;
    } catch (error) {
      if (!session.cancelled) this.deps.onError(error, 'start_recording');
      await this.cancelNative(session);
      this.reset(session);
    }
  }

  finish(mode?: StartMode, sessionId?: string): Promise<void> {
    const waiting = this.waiting;
    if (waiting && sessionId === waiting.id && (mode === undefined || mode === waiting.mode)) {
      waiting.finished = true;
      return Promise.resolve();
    }
    const session = this.session;
    if (!session) return Promise.resolve();
    if (sessionId !== undefined && sessionId !== session.id) return Promise.resolve();
    if (mode !== undefined && mode !== this.snapshot.recordingMode) return Promise.resolve();
    return this.complete(session);
  }

  cancel(): Promise<void> {
    const waiting = this.waiting;
    this.waiting = null;
    if (waiting) void this.deps.cancel(waiting.id).catch((error) => this.deps.onError(error, 'cancel_recording_session'));
    const session = this.session;
    if (!session) return Promise.resolve();
    if (!session.cancellation) {
      session.cancelled = true;
      void this.cancelNative(session);
    }
    return this.complete(session);
  }

  /** The native side stopped the take at its length limit, keeping its audio: transcribe it as the auto-stop does. */
  limitReached(sessionId: string): void {
    const session = this.session;
    if (!session || session.id !== sessionId || session.completion) return;
    this.deps.onAutoStop();
    void this.complete(session);
  }

  cancelledByNative(sessionId: string): void {
    if (this.waiting?.id === sessionId) this.waiting = null;
    const session = this.session;
    if (!session || session.id !== sessionId) return;
    session.cancelled = true;
    session.cancellation = Promise.resolve();
    void this.complete(session);
  }

  private complete(session: Session): Promise<void> {
    if (!session.completion) {
      this.clearTimer(session);
      session.completion = nextMicrotask(() => this.stopAndProcess(session));
      this.publish('processing', 'none');
    }
    return session.completion;
  }

  private async stopAndProcess(session: Session): Promise<void> {
    let step = 'stop_recording';
    let transcribed = false;
    try {
      try {
        await session.start;
      } catch {
        return; // the start path reported it
      }
      if (this.session !== session || session.cancelled || this.deps.isLocked()) return;
      try {
        await this.deps.stop(session.id);
        if (session.cancelled || this.deps.isLocked()) return;
        step = 'transcribe_and_inject';
        const result = await this.deps.transcribe(session.id);
        transcribed = true;
        if (session.cancellation) await session.cancellation.catch(() => undefined);
        session.delivered = !session.cancelled && (result?.finalText ?? '').trim() !== '';
      } catch (error) {
        if (!session.cancelled) this.deps.onError(error, step);
      }
    } finally {
      if (!transcribed) await this.cancelNative(session, false);
      this.reset(session);
    }
  }

  private cancelNative(session: Session, report = true): Promise<unknown> {
    if (!session.cancellation) {
      session.cancellation = this.deps.cancel(session.id).catch((error) => {
        session.cancelled = false;
        if (report) this.deps.onError(error, 'cancel_recording_session');
      });
    }
    return session.cancellation;
  }

  private clearTimer(session: Session): void {
    if (session.timer !== null) clearTimeout(session.timer);
    session.timer = null;
  }

  private reset(session: Session): void {
    this.clearTimer(session);
    if (this.session !== session) return;
    this.session = null;
    this.publish('idle', 'none', session.delivered);
    const waiting = this.waiting;
    this.waiting = null;
    if (waiting) {
      void this.begin(waiting.mode, waiting.id);
      if (waiting.finished) void this.finish(waiting.mode, waiting.id);
    }
  }

  private publish(state: RecordingState, recordingMode: RecordingMode, delivered = false): void {
    this.snapshot = {
      state,
      recordingMode,
      deliveredTakes: this.snapshot.deliveredTakes + (delivered ? 1 : 0),
    };
    for (const listener of [...this.listeners]) listener();
  }
}
