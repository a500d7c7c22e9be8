/**
 * The shortcut commands: the keys the listener watches, its status, the
 * offers the native side recommends, the pause around a key capture and
 * the correction shortcut. A key is a shortcut string ("Control+Alt");
 * every setter answers the key actually stored.
 */
import { invoke, listen, type UnlistenFn } from './bridge';
import { isObject } from './records';

/** The key listener's status as the native side reports it (the fields the page reads). */
export interface PttListenerStatus {
  state: string;
  last_error: string | null;
  hotkey_supported: boolean;
  paused: boolean;
  push_to_talk_key: string | null;
  toggle_recording_key: string | null;
}

export function isPttListenerStatus(v: unknown): v is PttListenerStatus {
  return (
    isObject(v) &&
    typeof v.state === 'string' &&
    (v.last_error === undefined || v.last_error === null || typeof v.last_error === 'string') &&
    (v.hotkey_supported === undefined || typeof v.hotkey_supported === 'boolean') &&
    (v.paused === undefined || typeof v.paused === 'boolean') &&
    (v.push_to_talk_key === undefined || v.push_to_talk_key === null || typeof v.push_to_talk_key === 'string') &&
    (v.toggle_recording_key === undefined || v.toggle_recording_key === null || typeof v.toggle_recording_key === 'string')
  );
}

export async function readListenerStatus(): Promise<PttListenerStatus> {
  const reply = await invoke('get_ptt_listener_status');
  if (!isPttListenerStatus(reply)) throw new Error('Invalid native listener status');
  return reply;
}

/** The shortcut fields of the settings record. */
export interface ShortcutSettings {
  push_to_talk_key?: unknown;
  toggle_recording_key?: unknown;
  hotkey?: unknown;
}

export async function readShortcutSettings(): Promise<ShortcutSettings> {
  const reply = await invoke('get_settings');
  if (!isObject(reply)) throw new Error('Invalid native settings');
  return reply;
}

export type ShortcutKind = 'push-to-talk' | 'toggle-recording';

const SETTER: Record<ShortcutKind, string> = {
  'push-to-talk': 'set_push_to_talk_key',
  'toggle-recording': 'set_toggle_recording_key',
};

export const shortcutCommands = {
  pushToTalkKey: () => invoke<string | null>('get_push_to_talk_key'),
  managedPushToTalkKey: () => invoke<string | null>('get_managed_push_to_talk_key'),
  recommendedSingleKey: () => invoke<string | null>('get_recommended_single_key_push_to_talk'),
  /** Stores `key` (null clears it) for `kind`; answers the key stored. */
  set: (kind: ShortcutKind, key: string | null) => invoke<string | null>(SETTER[kind], { key }),
  /** Back to the managed push-to-talk combination; answers it. */
  resetPushToTalk: () => invoke<string | null>('reset_push_to_talk_key'),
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
