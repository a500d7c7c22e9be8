/**
 * The shortcut commands: the keys the listener watches, its status, the
 * offers the native side recommends, the pause around a key capture and
 * the correction shortcut. A key is a shortcut string ("Control+Alt");
 * every setter answers the key actually stored. Every reply is read
 * through its check.
 */
import { invoke, listen, type UnlistenFn } from './bridge';
import { bool, invokeChecked, nullable, optional, record, text, textOrNull } from './recordChecks';

/** The key listener's status as the native side reports it (the fields the page reads). */
export interface PttListenerStatus {
  state: string;
  last_error: string | null;
  hotkey_supported: boolean;
  paused: boolean;
  push_to_talk_key: string | null;
  toggle_recording_key: string | null;
}

/** A shortcut string as the native side answers it, or null when none is set. */
const SHORTCUT = textOrNull(256);

export const isPttListenerStatus = record({
  state: text(64),
  last_error: optional(textOrNull(4096)),
  hotkey_supported: optional(bool),
  paused: optional(bool),
  push_to_talk_key: optional(SHORTCUT),
  toggle_recording_key: optional(SHORTCUT),
});

export const INVALID_LISTENER_STATUS = 'Invalid native listener status';
export const INVALID_SHORTCUT = 'Invalid native shortcut';

export const readListenerStatus = () =>
  invokeChecked<PttListenerStatus>('get_ptt_listener_status', {}, isPttListenerStatus, INVALID_LISTENER_STATUS);

/** The shortcut fields of the settings record. */
export interface ShortcutSettings {
  push_to_talk_key?: string | null;
  toggle_recording_key?: string | null;
  hotkey?: string | null;
}

const isShortcutSettings = record({
  push_to_talk_key: optional(SHORTCUT),
  toggle_recording_key: optional(SHORTCUT),
  hotkey: optional(nullable(text(256))),
});

export const readShortcutSettings = () => invokeChecked<ShortcutSettings>('get_settings', {}, isShortcutSettings, 'Invalid native settings');

export type ShortcutKind = 'push-to-talk' | 'toggle-recording';

const SETTER: Record<ShortcutKind, string> = {
  'push-to-talk': 'set_push_to_talk_key',
  'toggle-recording': 'set_toggle_recording_key',
};

const shortcut = (command: string, args: Record<string, unknown> = {}) =>
  invokeChecked<string | null>(command, args, SHORTCUT, INVALID_SHORTCUT);

export const shortcutCommands = {
  pushToTalkKey: () => shortcut('get_push_to_talk_key'),
  managedPushToTalkKey: () => shortcut('get_managed_push_to_talk_key'),
  recommendedSingleKey: () => shortcut('get_recommended_single_key_push_to_talk'),
  /** Stores `key` (null clears it) for `kind`; answers the key stored. */
  set: (kind: ShortcutKind, key: string | null) => shortcut(SETTER[kind], { key }),
  /** Back to the managed push-to-talk combination; answers it. */
  resetPushToTalk: () => shortcut('reset_push_to_talk_key'),
  pauseListener: () => invoke<void>('pause_hotkey_listener'),
  resumeListener: () => invoke<void>('resume_hotkey_listener'),
};

/** The key listener was (re)installed or failed: its status changed. */
export function onListenerChanged(handler: () => void, onError: (event: string, error: unknown) => void): Promise<UnlistenFn> {
  const registrations = ['ptt-hook-installed', 'ptt-hook-error'].map((event) =>
    listen(event, () => handler()).catch((error) => {
      onError(event, error);
      return null;
    }),
  );
  return Promise.all(registrations).then((stops) => async () => {
    await Promise.all(stops.map((stop) => stop?.().catch(() => undefined)));
  });
}
