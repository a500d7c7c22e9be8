import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeNative, type FakeNative } from '../testing/fakeNative';
import { listenerStatus, micState } from '../testing/records';
import { checkPermissions, readAppUpdateState, windowLabel } from './app';
import { settingsCommands } from './settings';
import { getBundleType, getVersion } from './shell';
import { readListenerStatus, readShortcutSettings, shortcutCommands } from './shortcuts';
import { transcriptionCommands } from './transcription';
import { checkUpdate } from './updater';
import { widgetCommands } from './widget';

let native: FakeNative;
beforeEach(() => {
  native = installFakeNative();
});
afterEach(() => native.uninstall());

/** What every reader is fed besides its own spoilt records (those of its own kind are left out: a word is a fine label, an empty list a fine catalogue). */
const GARBAGE: [string, unknown][] = [
  ['an empty record', {}],
  ['a word', 'x'],
  ['a number', 42],
  ['a list', []],
];

type Row = [
  name: string,
  command: string,
  read: () => Promise<unknown>,
  good: unknown,
  spoilt: [string, unknown][],
  failure: string,
  /** Garbage this record may really be (a settings record whose fields are all optional may be empty). */
  readable?: string[],
];

const TABLE: Row[] = [
  [
    'the microphone state',
    'get_audio_input_state',
    () => settingsCommands.audioInput(),
    micState({ devices: [{ name: 'USB Mic', is_default: true }] }),
    [
      ['devices that are not a list', micState({ devices: 'not a list' })],
      ['a device without a name', micState({ devices: [{ is_default: true }] })],
      ['is_recording as text', micState({ is_recording: 'no' })],
      ['the error as a record', micState({ error: { message: 'gone' } })],
    ],
    'Invalid native microphone state',
  ],
  [
    'the microphone state after a change',
    'set_input_device_profile',
    () => settingsCommands.setInputDevices('USB Mic', null),
    micState(),
    [['the preferred name as a number', micState({ preferred_device_name: 7 })]],
    'Invalid native microphone state',
  ],
  ['a switch', 'get_copy_to_clipboard', () => settingsCommands.readSwitch('copy'), true, [['"true"', 'true']], 'Invalid native setting'],
  ['the input gain', 'get_input_gain', () => settingsCommands.inputGain(), 4, [['not a number', Number.NaN], ['text', '4']], 'Invalid native setting'],
  ['the formatting instructions', 'get_custom_instructions', () => settingsCommands.customInstructions(), 'Use lowercase.', [['null', null]], 'Invalid native setting'],
  [
    'the listener status',
    'get_ptt_listener_status',
    () => readListenerStatus(),
    listenerStatus(),
    [
      ['no state', { ...listenerStatus(), state: undefined }],
      ['paused as text', listenerStatus({ paused: 'yes' })],
    ],
    'Invalid native listener status',
  ],
  [
    'the shortcut settings',
    'get_settings',
    () => readShortcutSettings(),
    { push_to_talk_key: 'Control+Alt', toggle_recording_key: null, hotkey: '' },
    [['a key that is a number', { push_to_talk_key: 7 }]],
    'Invalid native settings',
    ['an empty record'],
  ],
  ['a shortcut', 'get_managed_push_to_talk_key', () => shortcutCommands.managedPushToTalkKey(), 'Control+Alt', [['a key list', ['Control', 'Alt']]], 'Invalid native shortcut'],
  ['a stored shortcut', 'set_push_to_talk_key', () => shortcutCommands.set('push-to-talk', 'F9'), 'F9', [['a record', { key: 'F9' }]], 'Invalid native shortcut'],
  ['the window label', 'get_window_label', () => windowLabel(), 'dashboard', [['null', null]], 'Invalid native window label'],
  [
    'the update gate',
    'get_app_update_state',
    () => readAppUpdateState(),
    { required: false, minVersion: null, currentVersion: '4.1.21' },
    [['required as text', { required: 'no', minVersion: null, currentVersion: '4.1.21' }]],
    'Invalid native app update state',
  ],
  [
    'the permission probe',
    'check_permissions',
    () => checkPermissions(),
    { hotkey_supported: true, hotkey_detail: null, injection_available: true, display_server: 'x11' },
    [['a detail that is a record', { hotkey_supported: false, hotkey_detail: {}, injection_available: true }]],
    'Invalid native permission status',
  ],
  [
    'the polished text',
    'polish_last_transcription',
    () => widgetCommands.polishLastTranscription('standard'),
    { text: 'Polished.' },
    [['no text', { polished: 'Polished.' }]],
    'Invalid native polish result',
  ],
  [
    'the model catalogue',
    'get_models',
    () => transcriptionCommands.catalog(),
    [{ name: 'parakeet-v3', display_name: 'Parakeet V3', size_mb: 640, downloaded: true }],
    [
      ['a record in place of the list', { models: [] }],
      ['a size as text', [{ name: 'parakeet-v3', display_name: 'Parakeet V3', size_mb: '640', downloaded: true }]],
    ],
    'Invalid native model catalogue',
  ],
  ['the program version', 'plugin:app|version', () => getVersion(), '4.1.21', [['null', null]], 'Invalid application version'],
  ['the package type', 'plugin:app|bundle_type', () => getBundleType(), 'deb', [], 'Invalid application package type'],
  [
    'an offered update',
    'plugin:updater|check',
    () => checkUpdate({}),
    { rid: 3, version: '4.2.0', date: null, body: null },
    [['a negative handle', { rid: -1, version: '4.2.0' }]],
    'Invalid update manifest reply',
  ],
];

describe.each(TABLE)('%s', (_name, command, read, good, spoilt, failure, readable = []) => {
  it('is read as it came', async () => {
    native.on(command, good);
    await expect(read()).resolves.toEqual(good);
  });
  const ownKind = (what: string, reply: unknown) =>
    readable.includes(what) || (typeof reply !== 'object' && typeof reply === typeof good) || (Array.isArray(reply) && Array.isArray(good));
  it.each([...GARBAGE.filter(([what, reply]) => !ownKind(what, reply)), ...spoilt])(
    'is refused as %s',
    async (_what, reply) => {
      native.on(command, reply);
      await expect(read()).rejects.toThrow(failure);
    },
  );
});
