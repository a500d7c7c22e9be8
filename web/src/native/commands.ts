/**
 * The checked command call and event listening that the feature modules of
 * this folder build on, and the sentence shown for any failure. Replies of
 * the commands whose records the stores keep are checked here, so no
 * malformed record ever reaches a store or the screen. Views and stores
 * never name a command: they call the feature modules.
 */
import { invoke, listen, type UnlistenFn } from './bridge';
import {
  isAuthSnapshot,
  isHistoryPage,
  isModelOperation,
  isPreferencesSnapshot,
  isStatisticsSnapshot,
  isTranscriptionSnapshot,
  type AuthSnapshot,
  type HistoryPage,
  type ModelOperation,
  type PreferencesSnapshot,
  type StatisticsSnapshot,
  type TranscriptionSnapshot,
} from './records';

interface ReplyCheck {
  test: (value: unknown) => boolean;
  failure: string;
}

const TRANSCRIPTION: ReplyCheck = { test: isTranscriptionSnapshot, failure: 'Invalid native transcription snapshot' };
const PREFERENCES: ReplyCheck = { test: isPreferencesSnapshot, failure: 'Invalid native preferences snapshot' };
const AUTH: ReplyCheck = { test: isAuthSnapshot, failure: 'Invalid native auth snapshot' };

const CHECKS: Record<string, ReplyCheck> = {
  get_transcription_snapshot: TRANSCRIPTION,
  select_transcription_target: TRANSCRIPTION,
  cancel_model_operation: TRANSCRIPTION,
  get_preferences_snapshot: PREFERENCES,
  set_widget_visibility: PREFERENCES,
  get_model_operation: { test: (v) => v === null || isModelOperation(v), failure: 'Invalid native model operation' },
  check_session: AUTH,
  get_auth_state: AUTH,
  refresh_tokens: AUTH,
  handle_auth_callback: AUTH,
  get_history_page: { test: isHistoryPage, failure: 'Invalid native history page' },
  get_statistics_snapshot: { test: isStatisticsSnapshot, failure: 'Invalid native statistics snapshot' },
};

function checkFor(command: string): ReplyCheck | undefined {
  if (Object.hasOwn(CHECKS, command)) return CHECKS[command];
  return command.startsWith('set_preference_') ? PREFERENCES : undefined;
}

/** The reply types of the checked commands. */
export interface CheckedReplies {
  get_transcription_snapshot: TranscriptionSnapshot;
  select_transcription_target: TranscriptionSnapshot;
  cancel_model_operation: TranscriptionSnapshot;
  get_preferences_snapshot: PreferencesSnapshot;
  set_widget_visibility: PreferencesSnapshot;
  get_model_operation: ModelOperation | null;
  check_session: AuthSnapshot;
  get_auth_state: AuthSnapshot;
  refresh_tokens: AuthSnapshot;
  handle_auth_callback: AuthSnapshot;
  get_history_page: HistoryPage;
  get_statistics_snapshot: StatisticsSnapshot;
}

type Reply<C extends string, T> = C extends keyof CheckedReplies
  ? CheckedReplies[C]
  : C extends `set_preference_${string}`
    ? PreferencesSnapshot
    : T;

/** `invoke`, then the reply check of the command, if it has one. */
export async function nativeCommand<T = unknown, C extends string = string>(
  command: C,
  args?: Record<string, unknown>,
): Promise<Reply<C, T>> {
  const reply = await invoke(command, args ?? {});
  const check = checkFor(command);
  if (check && !check.test(reply)) throw new Error(check.failure);
  return reply as Reply<C, T>;
}

export const DESKTOP_FAILURE = 'The desktop operation could not be completed.';

/**
 * The one text shown to the user for a failure of any shape: the message
 * of a `NativeError`, of an error or of any record that carries one, or a
 * sentence the native side sent as it is; `fallback` for everything that
 * carries no words (a record without a message, a number, nothing at all).
 */
export function nativeErrorMessage(error: unknown, fallback: string = DESKTOP_FAILURE): string {
  const message = typeof error === 'object' && error !== null ? (error as { message?: unknown }).message : error;
  return typeof message === 'string' && message.trim() !== '' ? message : fallback;
}

const EVENT_CHECKS: Record<string, (value: unknown) => boolean> = {
  'transcription-state-changed': isTranscriptionSnapshot,
  'preferences-changed': isPreferencesSnapshot,
  'auth-state-changed': isAuthSnapshot,
};

export interface CheckedEvents {
  'transcription-state-changed': TranscriptionSnapshot;
  'preferences-changed': PreferencesSnapshot;
  'auth-state-changed': AuthSnapshot;
}

type Payload<E extends string, T> = E extends keyof CheckedEvents ? CheckedEvents[E] : T;

/** `listen` whose handler gets the payload alone, and only one that passes its event's check. */
export function listenNative<T = unknown, E extends string = string>(
  event: E,
  handler: (payload: Payload<E, T>) => void,
): Promise<UnlistenFn> {
  const check = Object.hasOwn(EVENT_CHECKS, event) ? EVENT_CHECKS[event] : undefined;
  return listen(event, ({ payload }) => {
    if (check && !check(payload)) {
      console.warn(`Ignoring an invalid native ${event} payload`);
      return;
    }
    handler(payload as Payload<E, T>);
  });
}
