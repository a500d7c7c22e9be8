/**
 * The pill's notices: native notice events become entries of the page's
 * notification store, and the presenter picks the one card the pill shows.
 * An error or warning is never pushed aside by an info or success.
 */
import { onWidgetNoticeEvent } from '../native/widget';
import { breadcrumb } from '../observability/reporting';
import type { Level } from '../observability/client';
import { isEnglishOnlyLocalModel } from '../screens/models';
import { notificationStore, type Notification, type NotificationType } from '../stores/notifications';

type Payload = Record<string, unknown>;

const text = (value: unknown, fallback: string) => (typeof value === 'string' && value !== '' ? value : fallback);
const asRecord = (payload: unknown): Payload => (payload && typeof payload === 'object' ? (payload as Payload) : {});

export function emptyStreakMessage(payload: Payload): string {
  const { kind, boosted, mode, model } = payload;
  if (kind === 'clipped_audio' && boosted === true) return 'Your microphone input is distorted — lower Mic boost in Settings';
  if (kind === 'clipped_audio')
    return 'Your microphone input is distorted — lower the input level in your system sound settings';
  if (kind === 'quiet_audio') return 'Your microphone sounds very quiet — check the input device or Mic boost in Settings';
  if (kind === 'short_or_no_speech') return 'No speech detected — hold the shortcut until you finish speaking';
  if (mode === 'local' && typeof model === 'string' && isEnglishOnlyLocalModel(model))
    return 'No speech detected — for non-English, switch to Cloud mode or a multilingual model in Settings';
  if (mode === 'local') return 'Transcriptions keep coming back empty — try Cloud mode or another model in Settings';
  if (mode === 'cloud') return 'Transcriptions keep coming back empty — check your mic level and language in Settings';
  return 'Transcriptions keep coming back empty — check your microphone';
}

interface NoticeRule {
  event: string;
  notice: (payload: unknown) => { type: NotificationType; duration: number; message: string };
  crumb?: (payload: Payload) => [string, string, Record<string, unknown>, Level];
}

export const NOTICE_RULES: NoticeRule[] = [
  {
    event: 'ptt-hook-error',
    notice: (payload) => {
      const message = text(payload, 'Keyboard hook failed — push-to-talk unavailable');
      console.error('[PTT Hook Error]', message);
      return { type: 'error', duration: 5000, message };
    },
  },
  {
    event: 'injection-notice',
    notice: (payload) => {
      const p = asRecord(payload);
      const permission = p.kind === 'accessibility_permission_required';
      return {
        type: permission ? 'warning' : 'info',
        duration: permission ? 12000 : 7000,
        message: text(p.message, 'Copied to clipboard — press Ctrl+V to paste'),
      };
    },
    crumb: (p) => ['injection', 'injection-notice.received', { kind: p.kind ?? 'unknown' }, 'info'],
  },
  {
    event: 'transcription-empty-streak',
    notice: (payload) => ({ type: 'info', duration: 10000, message: emptyStreakMessage(asRecord(payload)) }),
    crumb: (p) => [
      'transcription',
      'empty_streak.received',
      { streak: p.streak ?? null, mode: p.mode ?? 'unknown', model: p.model ?? null, 'empty.kind': p.kind ?? null },
      'info',
    ],
  },
  {
    event: 'audio-device-died',
    notice: (payload) => ({
      type: 'error',
      duration: 12000,
      message: text(asRecord(payload).message, 'Your microphone stopped responding. Reconnect it, or restart Quillory to recover.'),
    }),
    crumb: (p) => ['audio', 'audio-device-died.received', { last_error: p.last_error ?? null }, 'error'],
  },
  {
    event: 'mic-no-samples',
    notice: (payload) => ({
      type: 'error',
      duration: 15000,
      message: text(asRecord(payload).message, 'No audio reached Quillory from your microphone. Check mic privacy settings.'),
    }),
    crumb: () => ['audio', 'mic-no-samples.received', {}, 'warning'],
  },
  {
    event: 'transcription-skipped',
    notice: (payload) => ({
      type: 'info',
      duration: 6000,
      message: text(asRecord(payload).message, 'Recording was skipped — nothing to transcribe.'),
    }),
    crumb: (p) => ['transcription', 'transcription-skipped.received', { reason: p.reason ?? null }, 'info'],
  },
  {
    event: 'recording-busy',
    notice: (payload) => ({
      type: 'info',
      duration: 4000,
      message: text(payload, 'Your last dictation is still finishing. Try again in a moment.'),
    }),
    crumb: () => ['recording', 'recording-busy.received', {}, 'info'],
  },
];

/** Handles one native notice event: a notification in the store and its breadcrumb. */
export function handleNoticeEvent(rule: NoticeRule, payload: unknown): void {
  const { type, message, duration } = rule.notice(payload ?? undefined);
  if (rule.crumb) {
    const [category, crumbMessage, data, level] = rule.crumb(asRecord(payload));
    breadcrumb(category, crumbMessage, data, level);
  }
  notificationStore.addNotification(type, message, duration);
}

/** Registers the notice listeners; resolves with the function that removes them. */
export async function listenForWidgetNotices(): Promise<() => void> {
  const stops = await Promise.all(
    NOTICE_RULES.map((rule) =>
      onWidgetNoticeEvent(rule.event, (payload) => handleNoticeEvent(rule, payload)).catch((error) => {
        console.error(`Failed to register ${rule.event}:`, error);
        return null;
      }),
    ),
  );
  return () => {
    for (const stop of stops) void stop?.().catch(() => undefined);
  };
}

const STICKY = new Set<NotificationType>(['error', 'warning']);

interface NotificationSource {
  getSnapshot: () => Notification[];
  subscribe: (listener: () => void) => () => void;
  removeNotification: (id: string) => void;
}

/** Chooses the one notice the pill presents, and for how long. */
export function presentWidgetNotifications(store: NotificationSource, show: (notification: Notification | null) => void) {
  let presented: Notification | null = null;
  let seen = new Set<string>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let disposed = false;
  const cancelTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const dismiss = () => {
    if (disposed) return;
    cancelTimer();
    const was = presented;
    presented = null;
    show(null);
    if (was) store.removeNotification(was.id);
  };
  const update = () => {
    const entries = store.getSnapshot();
    const fresh = entries.filter((entry) => !seen.has(entry.id));
    seen = new Set(entries.map((entry) => entry.id));
    const stickies = fresh.filter((entry) => STICKY.has(entry.type));
    const candidate = stickies.at(-1) ?? fresh.at(-1);
    if (!candidate || candidate.id === presented?.id) return;
    if (presented && STICKY.has(presented.type) && !STICKY.has(candidate.type)) return;
    cancelTimer();
    presented = candidate;
    show(candidate);
    if (!STICKY.has(candidate.type)) {
      const lasting = candidate.duration > 0 ? Math.min(10000, Math.max(3000, candidate.duration)) : 8000;
      timer = setTimeout(dismiss, lasting);
    }
  };
  const unsubscribe = store.subscribe(update);
  update();
  return {
    dismiss,
    dispose() {
      disposed = true;
      cancelTimer();
      unsubscribe();
    },
  };
}

/** The pill's error notifier: the same text twice within 1500 ms shows once. */
export function createErrorNotifier(add = notificationStore.addNotification, now: () => number = Date.now) {
  let last: { text: string; at: number } | null = null;
  return (text: string) => {
    const at = now();
    if (last && last.text === text && at - last.at < 1500) return;
    last = { text, at };
    add('error', text, 5000);
  };
}
