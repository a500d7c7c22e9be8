/**
 * The dashboard's settings, dictionary, update, release-notes, share and
 * onboarding views in Debian's chromium against the fake bridge.
 */
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { auth, micState as micRecord, operation, preferences, statistics, transcription, USER } from '../src/testing/records';
import { library, rule, serveDictionary, term } from './fakeDictionary';
import { launch, load, openWindow, pauseClock, Refusal, servePage, SHOTS, type FakeWindow } from './harness';

let server: Awaited<ReturnType<typeof servePage>>;
let browser: Browser;
beforeAll(async () => {
  server = await servePage();
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

type Rec = Record<string, unknown>;

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** A signed-in dashboard whose other commands are refused as not built unless a test answers them. */
function side(window: FakeWindow, signedIn = true) {
  window.on('get_window_label', 'dashboard');
  window.on('init_auth', null);
  window.on('check_session', signedIn ? auth() : auth({ status: 'unauthenticated', isAuthenticated: false, user: null }));
  window.on('get_auth_state', signedIn ? auth() : auth({ status: 'unauthenticated', isAuthenticated: false, user: null }));
  window.on('get_transcription_snapshot', transcription({ activeTarget: { kind: 'local', modelId: 'parakeet-v3' }, configuredTarget: { kind: 'local', modelId: 'parakeet-v3' } }));
  window.on('get_preferences_snapshot', preferences());
  window.on('capture_analytics', null);
  window.on('get_statistics_snapshot', statistics({ stats: { total_words: 12_480, total_seconds: 3900, total_sessions: 342, first_used: null, last_used: null } }));
  window.on('get_history_page', { revision: 1, total: 0, nextOffset: null, records: [] });
  return window;
}

async function dashboard(options: Parameters<typeof openWindow>[2] = {}, onboarded = true) {
  const storage = onboarded ? { quillory_onboarding_complete: 'true', ...options.storage } : options.storage;
  return side(await openWindow(browser, 'dashboard', { ...options, storage }));
}

const close = (window: FakeWindow) => window.page.context().close();
const nav = (window: FakeWindow, name: string) => window.page.getByRole('navigation', { name: 'Sections' }).getByRole('button', { name });
const toast = (window: FakeWindow, text: string) => window.page.locator('[data-toast]').getByText(text, { exact: true });
const settingsTab = (window: FakeWindow, label: string) => window.page.getByRole('tab', { name: new RegExp(`^${label} —`) });
const analytics = (window: FakeWindow, event: string) => window.callsOf('capture_analytics').filter((a) => (a.input as Rec).event === event);

describe('settings', () => {
  it('with nothing native built, every switch flips back with its toast and the About section reads "Dev build"', async () => {
    const window = await dashboard();
    window.on('get_preferences_snapshot', new Refusal('Command get_preferences_snapshot is not available yet'));
    await load(window, server.url);
    await nav(window, 'Settings').click();
    const copy = window.page.getByRole('switch', { name: 'Copy instead of typing it for you' });
    await copy.click();
    await toast(window, 'Failed to update setting: Command set_copy_to_clipboard is not available yet').waitFor();
    expect(await copy.getAttribute('aria-checked')).toBe('false');
    await expect.poll(() => copy.isEnabled()).toBe(true);
    const sounds = window.page.getByRole('switch', { name: 'Recording sounds' });
    expect(await sounds.getAttribute('aria-checked')).toBe('true');
    await sounds.click();
    await toast(window, 'Failed to update setting: Command set_recording_sound_enabled is not available yet').waitFor();
    expect(await sounds.getAttribute('aria-checked')).toBe('true');
    // The analytics switch waits for a preferences snapshot that never comes.
    expect(await window.page.getByRole('switch', { name: 'Share anonymous usage analytics' }).isDisabled()).toBe(true);
    await settingsTab(window, 'About').click();
    await window.page.getByTestId('app-version').getByText('Dev build').waitFor();
    await close(window);
  });

  it('writes at once, toasts the outcome, plays one chime when sounds turn on, and flips a refused write back', async () => {
    const window = await dashboard({ storage: { quillory_settings_tab: 'general' } });
    const stored: Rec = { sounds: false, copy: false };
    window.on('get_recording_sound_enabled', () => stored.sounds);
    window.on('set_recording_sound_enabled', (a: Rec) => void (stored.sounds = a.enabled));
    window.on('play_recording_sound_preview', null);
    window.on('get_copy_to_clipboard', () => stored.copy);
    window.on('set_copy_to_clipboard', new Refusal('config.json is read-only'));
    window.on('get_custom_instructions', 'Use British spelling.');
    window.on('set_custom_instructions', null);
    await load(window, server.url);
    await nav(window, 'Settings').click();
    const sounds = window.page.getByRole('switch', { name: 'Recording sounds' });
    await expect.poll(() => sounds.getAttribute('aria-checked')).toBe('false');
    await sounds.click();
    await toast(window, 'Recording sounds on — a chime plays when the mic opens and closes').waitFor();
    await sounds.click();
    await toast(window, 'Recording sounds off').waitFor();
    expect(window.callsOf('set_recording_sound_enabled').map((a) => a.enabled)).toEqual([true, false]);
    expect(window.callsOf('play_recording_sound_preview')).toHaveLength(1);

    const copy = window.page.getByRole('switch', { name: 'Copy instead of typing it for you' });
    await copy.click();
    await toast(window, 'Failed to update setting: config.json is read-only').waitFor();
    expect(await copy.getAttribute('aria-checked')).toBe('false');

    // Blanks around the saved text change nothing worth saving.
    const instructions = window.page.getByRole('textbox', { name: 'Formatting instructions' });
    await expect.poll(() => instructions.inputValue()).toBe('Use British spelling.');
    await instructions.fill('  Use British spelling.  ');
    const save = window.page.getByRole('button', { name: 'Save', exact: true });
    expect(await save.isDisabled()).toBe(true);
    await instructions.fill('  Use British spelling. Break paragraphs. ');
    await save.click();
    await toast(window, 'Formatting instructions saved.').waitFor();
    expect(window.callsOf('set_custom_instructions')).toEqual([{ instructions: 'Use British spelling. Break paragraphs.' }]);
    await close(window);
  });

  it.each([
    ['still on their way', () => new Promise(() => undefined), 'Checking display support…'],
    ['unreadable', new Refusal('Command get_preferences_snapshot is not available yet'), 'Display support could not be read.'],
  ])('on X11 with the preferences %s, the Widget section says nothing about Wayland', async (state, answer, follow) => {
    const window = await dashboard({ storage: { quillory_settings_tab: 'widget' } });
    window.on('get_preferences_snapshot', answer);
    await load(window, server.url);
    await nav(window, 'Settings').click();
    const section = window.page.locator('[role="tabpanel"][data-section="widget"]');
    await section.getByText(follow, { exact: true }).waitFor();
    await section.getByText('Stop dragging the pill.', { exact: true }).waitFor();
    expect(await section.innerText()).not.toMatch(/Wayland/);
    if (state === 'unreadable') return close(window);
    // The preferences arrive and say X11: the session's own texts.
    await window.emit('preferences-changed', preferences({ revision: 2, cursorFollowSupported: true }));
    await section.getByText('Jumps to the monitor your cursor is on.', { exact: true }).waitFor();
    await section.getByText('Pin the pill above the dock and stop dragging.', { exact: true }).waitFor();
    expect(await section.innerText()).not.toMatch(/Wayland/);
    await close(window);
  });

  it('voice: mic boost, the microphone lists and their status; widget: Wayland and lock; screenshots of each section', async () => {
    const window = await dashboard({ viewport: { width: 1024, height: 900 } });
    const micState = (patch: Rec = {}) =>
      micRecord({
        devices: [
          { name: 'Built-in Audio', is_default: true },
          { name: 'USB Mic', is_default: false },
        ],
        preferred_device_name: 'USB Mic',
        active_device_is_default: false,
        ...patch,
      });
    window.on('get_input_gain', 1);
    window.on('set_input_gain', (a: Rec) => (a.gain === 8 ? new Refusal('gain out of range') : null));
    window.on('get_audio_input_state', micState());
    window.on('set_input_device_profile', (a: Rec) => micState({ preferred_device_name: a.preferredDeviceName, fallback_device_name: a.fallbackDeviceName }));
    window.on('get_models', [
      { name: 'parakeet-v3', display_name: 'Parakeet V3', size_mb: 640, downloaded: true },
      { name: 'large-v3-turbo', display_name: 'Whisper Turbo', size_mb: 1600, downloaded: false },
    ]);
    window.on('get_preferences_snapshot', preferences({ cursorFollowSupported: false, followCursor: true }));
    window.on('set_preference_widget_locked', (a: Rec) => preferences({ revision: 2, cursorFollowSupported: false, widgetLocked: a.enabled as boolean }));
    window.on('get_launch_at_login', true);
    await load(window, server.url);
    await nav(window, 'Settings').click();
    await window.page.getByRole('switch', { name: 'Launch at login', checked: true }).waitFor();
    await window.shot('settings-general');

    await settingsTab(window, 'Voice').click();
    await window.page.getByTestId('mic-status').getByText('Active: USB Mic').waitFor();
    await window.page.getByText('Advanced', { exact: true }).click();
    const boost = window.page.getByRole('radiogroup', { name: 'Mic boost' });
    await boost.getByRole('radio', { name: '4x' }).click();
    await toast(window, 'Mic boost set to 4x').waitFor();
    await boost.getByRole('radio', { name: '8x' }).click();
    await toast(window, 'Failed to update mic boost: gain out of range').waitFor();
    expect(await boost.getByRole('radio', { name: '4x' }).getAttribute('aria-checked')).toBe('true');
    // Only the backup changes, and the toast still names the primary.
    await window.page.getByRole('combobox', { name: 'Backup microphone' }).selectOption('Built-in Audio');
    await toast(window, 'Primary microphone set to USB Mic').waitFor();
    expect(window.callsOf('set_input_device_profile')).toEqual([{ preferredDeviceName: 'USB Mic', fallbackDeviceName: 'Built-in Audio' }]);
    await window.page.getByRole('radio', { name: 'Parakeet V3' }).waitFor();
    await window.shot('settings-voice');

    // A recording holds the capture stream: the lists wait.
    window.on('get_audio_input_state', micState({ is_recording: true }));
    await window.page.getByRole('button', { name: 'Refresh microphones' }).click();
    await window.page.getByText('Stop recording to switch microphones').waitFor();
    expect(await window.page.getByRole('combobox', { name: 'Microphone', exact: true }).isDisabled()).toBe(true);

    await settingsTab(window, 'Widget').click();
    const follow = window.page.getByRole('switch', { name: 'Follow cursor across monitors' });
    expect(await follow.getAttribute('aria-checked')).toBe('false');
    expect(await follow.isDisabled()).toBe(true);
    await window.page.getByText('Stop dragging the pill. Automatic positioning is unavailable on Wayland.').waitFor();
    await window.page.getByRole('switch', { name: 'Lock position' }).click();
    await toast(window, 'Widget locked to the bottom-center of your screen').waitFor();
    await window.shot('settings-widget');
    await settingsTab(window, 'Account').click();
    await window.page.getByText(USER.email).waitFor();
    await window.shot('settings-account');
    await settingsTab(window, 'About').click();
    await window.shot('settings-about');
    // The section survives a reopening.
    await nav(window, 'Home').click();
    await nav(window, 'Settings').click();
    expect(await settingsTab(window, 'About').getAttribute('aria-selected')).toBe('true');
    await close(window);
  });
});

describe('malformed replies', () => {
  // Every reply the Home, Shortcuts and Settings pages read, each spoilt in turn the same way.
  const READS = [
    'get_audio_input_state',
    'get_input_gain',
    'get_custom_instructions',
    'get_launch_at_login',
    'get_recording_sound_enabled',
    'get_mute_system_audio_while_recording',
    'get_copy_to_clipboard',
    'get_auto_enhance_prompt',
    'get_models',
    'get_ptt_listener_status',
    'get_settings',
    'get_push_to_talk_key',
    'get_managed_push_to_talk_key',
    'get_recommended_single_key_push_to_talk',
    'check_permissions',
    'get_app_update_state',
    'plugin:app|version',
    'plugin:app|bundle_type',
  ];

  it.each([
    ['an empty record', {}],
    ['a word', 'x'],
    ['a record with a field of the wrong kind', { devices: 'not a list', state: 5, required: 'yes' }],
  ])('answered with %s cost at most their own group, never the dashboard', async (_what, reply) => {
    const window = await dashboard();
    for (const command of READS) window.on(command, reply);
    await load(window, server.url);
    const crashed = () => window.page.locator('[data-crash-screen]').count();
    const steps: [string, () => Promise<unknown>][] = [
      ['Home', () => window.page.getByText("What you've shipped by voice.").waitFor()],
      ['Shortcuts', async () => {
        await nav(window, 'Shortcuts').click();
        await window.page.getByRole('heading', { name: 'Shortcuts', level: 1 }).waitFor();
      }],
      ['Settings, General', async () => {
        await nav(window, 'Settings').click();
        await window.page.getByRole('switch', { name: 'Recording sounds' }).waitFor();
      }],
      ...['Voice', 'Widget', 'Account', 'About'].map((section): [string, () => Promise<unknown>] => [
        `Settings, ${section}`,
        async () => {
          await settingsTab(window, section).click();
          await settingsTab(window, section).and(window.page.locator('[aria-selected="true"]')).waitFor();
        },
      ]),
    ];
    for (const [name, reach] of steps) {
      await reach();
      await window.barrier();
      expect(await crashed(), name).toBe(0);
      if (name === 'Settings, Voice') {
        await window.page.getByTestId('mic-status').getByText('Could not read your microphones. Use Refresh microphones to try again.').waitFor();
        await window.page.getByText('Could not load local models. Try again.').waitFor();
      }
    }
    await close(window);
  });
});

describe('engine card', () => {
  const catalog = [
    { name: 'parakeet-v3', display_name: 'Parakeet V3', size_mb: 640, downloaded: true },
    { name: 'nemotron-streaming-en', display_name: 'Nemotron streaming', size_mb: 700, downloaded: false },
    { name: 'large-v3', display_name: 'Whisper Large v3', size_mb: 3100, downloaded: true },
    { name: 'distil-large-v3.5', display_name: 'Distil Large v3.5', size_mb: 1500, downloaded: true },
  ];

  it('without a catalogue shows its error and selects nothing', async () => {
    const window = await dashboard({ storage: { quillory_settings_tab: 'voice' } });
    await load(window, server.url);
    await nav(window, 'Settings').click();
    await window.page.getByText('Could not load local models. Try again.').waitFor();
    expect(window.callsOf('select_transcription_target')).toHaveLength(0);
    await close(window);
  });

  it('shows a running download with its phase and cancel, removes unused models after confirmation', async () => {
    const window = await dashboard({ storage: { quillory_settings_tab: 'voice' }, viewport: { width: 1024, height: 1100 } });
    let snapshot = transcription({
      revision: 3,
      activeTarget: { kind: 'local', modelId: 'parakeet-v3' },
      configuredTarget: { kind: 'local', modelId: 'parakeet-v3' },
      operation: operation({ target: { kind: 'local', modelId: 'nemotron-streaming-en' }, phase: 'downloading', progress: { downloaded: 420, total: 1000 } }),
    });
    window.on('get_transcription_snapshot', () => snapshot);
    window.on('get_models', () => catalog);
    window.on('cancel_model_operation', () => {
      snapshot = transcription({ ...snapshot, revision: 4, operation: operation({ state: 'cancelled' }) });
      return snapshot;
    });
    const removed: string[] = [];
    window.on('delete_model', (a: Rec) => void removed.push(a.modelName as string));
    await load(window, server.url);
    await nav(window, 'Settings').click();
    await window.page.getByTestId('engine-status').getByText('Downloading model...').waitFor();
    await window.page.getByText('Downloading Nemotron streaming... 42%').waitFor();
    expect(await window.page.getByRole('progressbar', { name: 'Model download' }).getAttribute('aria-valuenow')).toBe('42');
    await window.shot('engine-card-downloading');
    await window.page.getByRole('button', { name: 'Cancel switch' }).click();
    await window.waitForCall('cancel_model_operation');
    expect(window.callsOf('cancel_model_operation')).toEqual([{ jobId: 'op-1' }]);
    await window.page.getByTestId('engine-status').waitFor({ state: 'detached' });

    await window.page.getByText(/^Local model storage — 3 models/).click();
    await window.page.getByRole('button', { name: 'Uninstall unused (4.6 GB)' }).click();
    await window.page.getByText('This deletes 2 unused local models and frees 4.6 GB. You can re-download them anytime.').waitFor();
    await window.page.getByRole('button', { name: 'Uninstall unused', exact: true }).click();
    await toast(window, 'Removed all unused local models').waitFor();
    expect(removed).toEqual(['large-v3', 'distil-large-v3.5']);
    await close(window);
  });

  it('cancel is disabled while the engine is being activated', async () => {
    const window = await dashboard({ storage: { quillory_settings_tab: 'voice' } });
    window.on('get_transcription_snapshot', transcription({ operation: operation({ phase: 'committing' }) }));
    window.on('get_models', catalog);
    await load(window, server.url);
    await nav(window, 'Settings').click();
    await window.page.getByText('Activating engine...').first().waitFor();
    expect(await window.page.getByRole('button', { name: 'Cancel switch' }).isDisabled()).toBe(true);
    await close(window);
  });

  it.each([
    ['MODEL_PREPARATION_FAILED', 'The downloaded model file does not match its published checksum.', 'engine-card-refused-model'],
    [
      'MODEL_FILES_DAMAGED',
      'Whisper Large v3 could not be loaded: its files failed the integrity check (Model SHA-256 mismatch for ggml-large-v3.bin (expected ' +
        'a'.repeat(64) + ', got ' + 'b'.repeat(64) + ')). Select it to download it again.',
      'engine-card-damaged-model',
    ],
  ])('a downloaded model the store refused with %s says why on its own row', async (code, message, picture) => {
    const window = await dashboard({ storage: { quillory_settings_tab: 'voice' } });
    window.on(
      'get_transcription_snapshot',
      transcription({
        activeTarget: { kind: 'local', modelId: 'parakeet-v3' },
        configuredTarget: { kind: 'local', modelId: 'parakeet-v3' },
        operation: operation({ state: 'failed', phase: 'verifying', progress: null, target: { kind: 'local', modelId: 'large-v3' }, error: { code, message, recovery: 'retry' } }),
      }),
    );
    window.on('get_models', catalog);
    window.on('select_transcription_target', (a: Rec) => transcription({ revision: 2, operation: operation({ requestId: (a.request as Rec).requestId as string, target: { kind: 'local', modelId: 'large-v3' } }) }));
    await load(window, server.url);
    await nav(window, 'Settings').click();
    const refused = window.page.getByRole('radio', { name: 'Whisper Large v3' });
    await refused.getByText(message).waitFor();
    expect(await refused.getAttribute('aria-describedby')).toBeTruthy();
    expect(await window.page.getByText(message).count()).toBe(1);
    expect(await window.page.getByTestId('dashboard-main').evaluate((m) => m.scrollWidth <= m.clientWidth)).toBe(true);
    await window.shot(picture);
    // Files that failed their check are fetched again by selecting the model: the row offers just that.
    const again = window.page.getByRole('button', { name: 'Download Whisper Large v3 again' });
    expect(await again.count()).toBe(code === 'MODEL_FILES_DAMAGED' ? 1 : 0);
    if (code === 'MODEL_FILES_DAMAGED') {
      await again.click();
      expect(((await window.waitForCall('select_transcription_target')).request as Rec).target).toEqual({ kind: 'local', modelId: 'large-v3' });
    }
    await close(window);
  });
});

describe('update flow', () => {
  // The release notes of the running version were seen already.
  const SEEN = { quillory_whats_new_last_acknowledged: '4.1.21' };
  const handle = { rid: 42, version: '4.2.0', date: '2026-12-17', body: 'Notes' };

  it('an AppImage finds an update, installs it with progress and relaunches', async () => {
    const window = await dashboard({ storage: SEEN });
    window.on('plugin:app|bundle_type', 'appimage');
    window.on('plugin:app|version', '4.1.21');
    // Until the test asks, nothing is newer: the dashboard's own background check (3 s after
    // start) would otherwise open the dialog over the Settings page on a slow machine.
    window.on('plugin:updater|check', null);
    window.on('plugin:resources|close', null);
    const finish = deferred();
    window.on('plugin:updater|download_and_install', async (a: Rec) => {
      const channel = a.channel;
      await window.emit('updater-progress', { channel, event: 'Started', data: { contentLength: 1000 } });
      await window.emit('updater-progress', { channel: Number(channel) + 7, event: 'Progress', data: { chunkLength: 900 } });
      await window.emit('updater-progress', { channel, event: 'Progress', data: { chunkLength: 250 } });
      await finish.promise;
      await window.emit('updater-progress', { channel, event: 'Finished' });
      return null;
    });
    window.on('relaunch_app', null);
    await load(window, server.url);
    await nav(window, 'Settings').click();
    await window.page.getByRole('tab', { name: /^About/ }).click();
    window.on('plugin:updater|check', handle);
    await window.page.getByRole('button', { name: 'Check for updates' }).click();
    const dialog = window.page.getByRole('dialog', { name: 'Update Available' });
    await dialog.getByText('Version 4.2.0 is ready to download and install. The app will restart automatically.').waitFor();
    const headers = (await window.waitForCall('plugin:updater|check')).headers as Rec;
    expect(headers).toEqual({ 'User-Agent': 'Quillory/4.1.21 (WebKitGTK; linux)', 'X-App-Name': 'quillory', 'X-App-Version': '4.1.21' });
    await window.page.getByTestId('update-entry').getByText('v4.2.0').waitFor();
    await window.shot('update-dialog');
    await dialog.getByRole('button', { name: 'Download & Install' }).click();
    await window.page.getByTestId('update-progress').getByText('25%').waitFor();
    await window.shot('update-progress');
    expect(window.callsOf('plugin:updater|download_and_install')[0].rid).toBe(42);
    // Closing the dialog must not drop the handle the install is using.
    expect(window.callsOf('plugin:resources|close')).toHaveLength(0);
    finish.resolve(undefined);
    await window.waitForCall('relaunch_app');
    expect(analytics(window, 'update_installed').map((a) => (a.input as Rec).succeeded)).toEqual([true]);
    await close(window);
  });

  it('a refused install says "Update failed: …" and lets the user try again; cancelling drops the offer', async () => {
    const window = await dashboard({ storage: SEEN });
    window.on('plugin:app|bundle_type', 'appimage');
    window.on('plugin:app|version', '4.1.21');
    window.on('plugin:updater|check', handle);
    window.on('plugin:resources|close', null);
    window.on('plugin:updater|download_and_install', new Refusal('update signature does not verify'));
    await load(window, server.url);
    // The dashboard's own silent check comes 3 s after start and offers the update: let it come
    // first, so it cannot reopen the dialog in the middle of the steps below on a slow machine.
    await window.waitForCall('plugin:updater|check');
    await window.page.getByRole('dialog', { name: 'Update Available' }).getByRole('button', { name: 'Cancel' }).click();
    await window.page.getByTestId('update-entry').waitFor({ state: 'detached' });
    expect(window.callsOf('plugin:resources|close')).toEqual([{ rid: 42 }]);
    await nav(window, 'Settings').click();
    await window.page.getByRole('tab', { name: /^About/ }).click();
    await window.page.getByRole('button', { name: 'Check for updates' }).click();
    await window.page.getByRole('dialog', { name: 'Update Available' }).getByRole('button', { name: 'Download & Install' }).click();
    await toast(window, 'Update failed: update signature does not verify').waitFor();
    await window.page.getByRole('button', { name: 'Check for updates' }).waitFor();
    expect(window.callsOf('relaunch_app')).toHaveLength(0);
    await close(window);
  });

  it('a Debian install shows the package-manager note and never asks for an update', async () => {
    const window = await dashboard({ storage: SEEN });
    await window.page.clock.install({ time: 5_000_000 });
    window.on('plugin:app|bundle_type', 'deb');
    window.on('plugin:app|version', '4.1.21');
    await load(window, server.url);
    await nav(window, 'Settings').click();
    await window.page.getByRole('tab', { name: /^About/ }).click();
    await window.page.getByText('This Debian install updates through your package manager.').waitFor();
    await window.page.getByRole('button', { name: 'Download latest .deb' }).waitFor();
    expect(await window.page.getByRole('button', { name: 'Check for updates' }).count()).toBe(0);
    await window.page.clock.runFor(3_600_000);
    await window.page.evaluate(() => globalThis.dispatchEvent(new Event('focus')));
    await window.barrier();
    expect(window.callsOf('plugin:updater|check')).toHaveLength(0);
    await window.shot('settings-about-deb');
    await close(window);
  });

  it('a build run from its tree (no package type) updates in place and is never called a Debian install', async () => {
    const window = await dashboard({ storage: SEEN });
    window.on('plugin:app|bundle_type', null);
    window.on('plugin:app|version', '4.1.21');
    await load(window, server.url);
    await nav(window, 'Settings').click();
    await window.page.getByRole('tab', { name: /^About/ }).click();
    await window.page.getByText('Updates install in place.').waitFor();
    await window.page.getByTestId('app-version').getByText('v4.1.21').waitFor();
    await window.page.getByRole('button', { name: 'Check for updates' }).waitFor();
    expect(await window.page.getByText(/Debian|RPM/).count()).toBe(0);
    expect(await window.page.getByRole('button', { name: /Download latest/ }).count()).toBe(0);
    await close(window);
  });

  it('checks in the background 3 s after start, retries a failed silent check once, and never toasts it', async () => {
    const window = await dashboard({ storage: SEEN });
    await window.page.clock.install({ time: 5_000_000 });
    window.on('plugin:app|bundle_type', 'appimage');
    window.on('plugin:updater|check', new Refusal('error sending request for url (https://download.example/latest.json)'));
    await load(window, server.url);
    await window.page.getByRole('heading', { name: 'Home' }).waitFor();
    await window.page.clock.runFor(3500);
    await window.waitForCall('plugin:updater|check');
    await window.page.clock.runFor(30_000);
    await window.waitForCall('plugin:updater|check', 2);
    await window.page.clock.runFor(200_000);
    await window.barrier();
    expect(window.callsOf('plugin:updater|check')).toHaveLength(2);
    expect(await window.page.locator('[data-toast]').count()).toBe(0);
    await close(window);
  });
});

describe("what's new", () => {
  const open = async (storage: Record<string, string>, version = '4.1.21') => {
    const window = await dashboard({ storage }, false);
    window.on('plugin:app|version', version);
    await load(window, server.url);
    await window.waitForCall('plugin:app|version');
    await window.barrier();
    return window;
  };

  it('shows the running version once after an upgrade and remembers "Got it"', async () => {
    const window = await open({ quillory_onboarding_complete: 'true', quillory_whats_new_last_acknowledged: '4.1.19' });
    const dialog = window.page.getByTestId('whats-new');
    await dialog.getByText('v4.1.21').waitFor();
    await window.page.keyboard.press('Escape');
    await window.shot('whats-new');
    await dialog.getByRole('button', { name: 'Got it' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await window.page.evaluate(() => localStorage.getItem('quillory_whats_new_last_acknowledged'))).toBe('4.1.21');
    await close(window);
  });

  it.each([
    ['a fresh install', {}, '4.1.21'],
    ['a downgrade', { quillory_onboarding_complete: 'true', quillory_whats_new_last_acknowledged: '4.1.21' }, '4.1.20'],
    ['an older marker', { quillory_onboarding_complete: 'true', 'quillory_whats_new_seen_4.1.21': 'true' }, '4.1.21'],
  ])('stays closed for %s', async (_name, storage, version) => {
    const window = await open(storage, version);
    await window.page.waitForTimeout(300);
    expect(await window.page.getByTestId('whats-new').count()).toBe(0);
    await close(window);
  });
});

describe('share card', () => {
  it('saves a 1080 × 810 PNG through the native side; a cancelled save says nothing', async () => {
    const window = await dashboard();
    const images: number[][] = [];
    window.on('save_stats_image', (a: Rec) => {
      images.push(a.bytes as number[]);
      return images.length === 1;
    });
    await load(window, server.url);
    await window.page.getByRole('button', { name: 'Share stats' }).click();
    const dialog = window.page.getByRole('dialog', { name: 'Share your stats' });
    await dialog.getByText('12,480').waitFor();
    await window.shot('share-dialog');
    await dialog.getByRole('button', { name: 'Save PNG' }).click();
    await toast(window, 'Stats card saved.').waitFor();
    await dialog.getByRole('button', { name: 'Save PNG' }).click();
    await window.waitForCall('save_stats_image', 2);
    await window.barrier();
    expect(await toast(window, 'Stats card saved.').count()).toBe(1);
    const png = Buffer.from(images[0]);
    expect(png.subarray(1, 4).toString()).toBe('PNG');
    expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([1080, 810]);
    mkdirSync(SHOTS, { recursive: true });
    writeFileSync(join(SHOTS, 'share-card.png'), png);
    await close(window);
  });
});

describe('onboarding', () => {
  const keys = (window: FakeWindow) => {
    window.on('get_push_to_talk_key', 'Control+Alt');
    window.on('get_managed_push_to_talk_key', 'Control+Alt');
    window.on('get_recommended_single_key_push_to_talk', 'Alt');
    window.on('get_settings', { toggle_recording_key: null });
    window.on('get_copy_to_clipboard', false);
    window.on('set_push_to_talk_key', (a: Rec) => a.key);
  };

  it('walks through the steps, detects a press and its release, and reports completion once', async () => {
    const window = await dashboard({}, false);
    keys(window);
    await load(window, server.url);
    const overlay = window.page.getByTestId('onboarding');
    await overlay.getByRole('heading', { name: 'Hold a key. Speak. Release.' }).waitFor();
    await window.shot('onboarding-how');
    await overlay.getByRole('button', { name: 'Continue' }).click();
    await overlay.getByRole('heading', { name: 'Your shortcut' }).waitFor();
    await overlay.getByRole('button', { name: /^One key/ }).click();
    await window.waitForCall('set_push_to_talk_key');
    expect(window.callsOf('set_push_to_talk_key')).toEqual([{ key: 'Alt' }]);
    // The try-it listens afresh for the new key; a press sent before that
    // would reach the listener of the key it replaced.
    const keyChange = window.calls.findIndex((c) => c.cmd === 'set_push_to_talk_key');
    await expect
      .poll(() => window.calls.slice(keyChange).some((c) => c.cmd === 'plugin:event|listen' && c.args.event === 'push-to-talk-stop'), {
        timeout: 15_000,
      })
      .toBe(true);
    await window.barrier();
    await window.emit('push-to-talk-start', { sessionId: 's1' });
    await window.emit('push-to-talk-stop', { sessionId: 'other' });
    expect(await overlay.getByTestId('try-it').getAttribute('data-detected')).toBe('false');
    await window.emit('push-to-talk-stop', { sessionId: 's1' });
    await overlay.getByText('Key detected').waitFor();
    await window.shot('onboarding-shortcut');
    await overlay.getByRole('button', { name: 'Continue' }).click();
    await overlay.getByText('Into the focused app').waitFor();
    await overlay.getByText('Local · Parakeet v3').waitFor();
    await window.shot('onboarding-done');
    await overlay.getByRole('button', { name: 'Start dictating' }).click();
    await overlay.waitFor({ state: 'detached' });
    await window.barrier();
    expect(analytics(window, 'onboarding_completed')).toHaveLength(1);
    expect(await window.page.evaluate(() => localStorage.getItem('quillory_onboarding_complete'))).toBe('true');
    await close(window);
  });

  it('"Skip for now" completes it; after 8 s without a press the hint appears', async () => {
    const window = await dashboard({}, false);
    await window.page.clock.install({ time: 5_000_000 });
    keys(window);
    await load(window, server.url);
    const overlay = window.page.getByTestId('onboarding');
    await overlay.getByRole('button', { name: 'Continue' }).click();
    await overlay.getByText('Try it').waitFor();
    await window.page.clock.runFor(8100);
    await overlay.getByText(/Nothing yet\? Check permissions or pick another key\./).waitFor();
    await overlay.getByRole('button', { name: 'Skip for now' }).click();
    await overlay.waitFor({ state: 'detached' });
    await window.barrier();
    expect(analytics(window, 'onboarding_completed')).toHaveLength(1);
    await close(window);
  });
});

describe('dictionary', () => {
  const openDictionary = async (lib = library(), options: Parameters<typeof openWindow>[2] = {}, fakeClock = false) => {
    const window = await dashboard(options);
    if (fakeClock) await window.page.clock.install({ time: 5_000_000 });
    const served = serveDictionary(window, lib);
    await load(window, server.url);
    await nav(window, 'Dictionary').click();
    return { window, lib, ...served };
  };

  it('with nothing native built shows its danger banner and no entries', async () => {
    const window = await dashboard();
    await load(window, server.url);
    await nav(window, 'Dictionary').click();
    await window.page
      .getByText('Could not open the dictionary. Existing data has not been replaced. Retry or restore a dictionary backup after resolving the storage error.')
      .waitFor();
    await window.shot('dictionary-unavailable');
    await window.page.getByRole('button', { name: 'Dictionary preferences and tools' }).click();
    await window.page.getByText('Could not read synchronization status. Your local dictionary remains available.').waitFor();
    await close(window);
  });

  it('debounces the search, pages 50 at a time and keeps the selection across pages', async () => {
    const terms = Array.from({ length: 120 }, (_, i) => term(`t${i}`, `word${String(i).padStart(3, '0')}`));
    const { window } = await openDictionary(library({ terms, rules: [rule('r1', 'wurd', 'word000', { termId: 't0' })] }), {}, true);
    await window.page.getByText('1–50 of 120').waitFor();
    await window.page.getByText('wurd', { exact: true }).waitFor();
    await window.page.getByText('Recognition word · no aliases').first().waitFor();
    await window.shot('dictionary-words');
    await window.page.getByRole('checkbox', { name: 'Select word001' }).check();
    await window.page.getByRole('button', { name: 'Next' }).click();
    await window.page.getByText('51–100 of 120').waitFor();
    await window.page.getByText('Select this page').click();
    await window.page.getByText('51 selected').waitFor();
    // Keystrokes closer together than the debounce send one query for the whole text, 200 ms
    // after the last one. The page's clock stands still while the test types, so a slow machine
    // cannot stretch the gaps between keystrokes past the debounce.
    const queries = () => window.callsOf('vocabulary_query').map((a) => (a.request as Rec).search);
    const before = queries().length;
    await pauseClock(window);
    await window.page.getByRole('textbox', { name: 'Search dictionary' }).pressSequentially('word11');
    await window.page.clock.runFor(199);
    await window.barrier();
    expect(queries().slice(before)).toEqual([]);
    await window.page.clock.runFor(1);
    await window.page.getByText('word119').waitFor();
    expect(queries().slice(before)).toEqual(['word11']);
    await close(window);
  });

  it('deletes words with their aliases after confirmation, undoes exactly those, and refuses a second mutation while one runs', async () => {
    const lib = library({ terms: [term('t1', 'Kubernetes'), term('t2', 'Tandrel')], rules: [rule('r1', 'cube', 'Kubernetes', { termId: 't1' }), rule('r2', 'teh', 'the')] });
    const { window, mutations } = await openDictionary(lib);
    await window.page.getByRole('checkbox', { name: 'Select Kubernetes' }).check();
    await window.page.getByRole('button', { name: 'Delete…' }).click();
    await window.page.getByText('Delete 1 words and 1 corrections? Linked aliases are included.').waitFor();
    await window.shot('dictionary-delete-confirmation');
    await window.page.getByRole('button', { name: 'Delete 2 entries' }).click();
    await window.page.getByText('Entries deleted').waitFor();
    await window.page.getByRole('button', { name: 'Undo deletion' }).click();
    await window.page.getByText('Entries deleted').waitFor({ state: 'detached' });
    expect(mutations()).toEqual([
      { kind: 'delete', ids: ['t1', 'r1'] },
      { kind: 'restore', ids: ['t1', 'r1'] },
    ]);
    expect(window.callsOf('vocabulary_mutate').map((a) => (a.request as Rec).expectedRevision)).toEqual([7, 8]);

    // One mutation at a time.
    const gate = deferred();
    window.on('vocabulary_mutate', async () => {
      await gate.promise;
      return new Refusal('held');
    });
    const pause = window.page.getByRole('button', { name: 'Pause Tandrel' });
    await pause.click();
    await pause.click({ force: true });
    await window.barrier();
    expect(window.callsOf('vocabulary_mutate')).toHaveLength(3);
    gate.resolve(undefined);
    await close(window);
  });

  it('a change made elsewhere is refused as a conflict and the data stays', async () => {
    const lib = library({ terms: [term('t1', 'Kubernetes')] });
    const { window } = await openDictionary(lib);
    await window.page.getByRole('button', { name: 'Pause Kubernetes' }).waitFor();
    lib.revision = 9; // another window saved; no event reached this one
    await window.page.getByRole('button', { name: 'Pause Kubernetes' }).click();
    await window.page
      .getByText('Could not save this change. Your dictionary is preserved. Refresh to review changes from another window, then try again.')
      .waitFor();
    expect(lib.terms[0].enabled).toBe(true);
    await window.page.getByRole('button', { name: 'Pause Kubernetes' }).waitFor();
    await window.shot('dictionary-conflict');
    await window.page.getByRole('button', { name: 'Refresh dictionary' }).click();
    await window.page.getByRole('button', { name: 'Pause Kubernetes' }).click();
    await window.page.getByRole('button', { name: 'Enable Kubernetes' }).waitFor();
    expect((window.callsOf('vocabulary_mutate').at(-1)!.request as Rec).expectedRevision).toBe(9);
    await close(window);
  });

  it('a library change (sync turned on elsewhere) closes the editor, empties the selection and shows only the new library', async () => {
    const lib = library({ terms: [term('t1', 'Kubernetes'), term('t2', 'Tandrel')] });
    const { window } = await openDictionary(lib);
    await window.page.getByRole('checkbox', { name: 'Select Tandrel' }).check();
    await window.page.getByRole('button', { name: /^Kubernetes/ }).click();
    await window.page.getByRole('region', { name: 'Word details' }).waitFor();
    Object.assign(lib, library({ libraryId: 'account:user-1', revision: 1, terms: [term('a1', 'Quillory')] }));
    await window.emit('vocabulary-changed', { libraryChanged: true, libraryId: 'account:user-1', revision: 1 });
    await window.page.getByRole('button', { name: 'Pause Quillory' }).waitFor();
    expect(await window.page.getByRole('region', { name: 'Word details' }).count()).toBe(0);
    expect(await window.page.getByTestId('bulk-actions').count()).toBe(0);
    expect(await window.page.getByText('Tandrel').count()).toBe(0);
    await close(window);
  });

  it('the editor saves a word with cleaned aliases, previews multi-byte text exactly, and keeps the draft on a conflict', async () => {
    const lib = library();
    const { window, mutations } = await openDictionary(lib);
    const utf8 = (s: string) => Buffer.byteLength(s);
    window.on('vocabulary_preview', (a: Rec) => {
      const text = 'Café 🙂 Kubernetes rocks';
      const start = utf8('Café 🙂 ');
      return {
        text,
        revision: lib.revision,
        warnings: [],
        changes: [{ ruleId: 'draft', sourceStart: start, sourceEnd: start + 4, outputStart: start, outputEnd: start + utf8('Kubernetes'), original: 'cube', replacement: 'Kubernetes' }],
        ...(a.text !== 'Café 🙂 cube rocks' ? { text: a.text, changes: [] } : {}),
      };
    });
    await window.page.getByRole('button', { name: 'Add word' }).click();
    const editor = window.page.getByRole('region', { name: 'Word details' });
    await editor.getByRole('textbox', { name: 'Preferred spelling' }).fill('Kubernetes');
    await editor.getByRole('textbox', { name: 'Also heard as' }).fill('cube\n  cube  \n\nCube');
    await editor.getByRole('textbox', { name: 'Test a sentence' }).fill('Café 🙂 cube rocks');
    await editor.getByRole('button', { name: 'Preview correction' }).click();
    const mark = editor.getByTestId('preview-result').locator('mark');
    await expect.poll(() => mark.textContent()).toBe('Kubernetes');
    expect(await mark.getAttribute('title')).toBe('cube → Kubernetes');
    const draft = window.callsOf('vocabulary_preview')[0].draftRule as Rec;
    expect(draft).toMatchObject({ original: 'cube', replacement: 'Kubernetes', name: 'cube' });
    await window.shot('dictionary-editor');

    lib.revision = 12; // changed in another window after the pane opened
    await editor.getByRole('button', { name: 'Save word' }).click();
    await editor
      .getByText('Could not save. Check for a conflicting phrase or a change in another window. Your draft is kept; close and reopen it to load the latest revision.')
      .waitFor();
    expect(await editor.getByRole('textbox', { name: 'Also heard as' }).inputValue()).toBe('cube\n  cube  \n\nCube');
    expect(mutations()).toEqual([{ kind: 'saveWord', term: expect.objectContaining({ preferredSpelling: 'Kubernetes', id: '' }), aliases: ['cube', 'Cube'] }]);
    await close(window);
  });

  it('tools: import preview then conflict, preview again and import; export; profiles; learned data', async () => {
    const lib = library({ profiles: [] });
    const { window, mutations } = await openDictionary(lib);
    window.on('vocabulary_import_preview', () => ({ terms: [term('t9', 'Quillory')], rules: [rule('r9', 'quill ori', 'Quillory', { termId: 't9' })], profiles: [], warnings: ['1 duplicate skipped'] }));
    window.on('vocabulary_export', '{"version":1}');
    window.on('vocabulary_export_file', '/root/Documents/quillory-dictionary.json');
    window.on('get_correction_shortcut', null);
    window.on('vocabulary_sync_status', { authenticated: true, accountId: USER.id, enabled: false, pending: 0, lastSyncedAt: null, error: null, conflicts: [] });
    await window.page.getByRole('button', { name: 'Dictionary preferences and tools' }).click();
    const tools = window.page.getByTestId('dictionary-tools');
    await tools.getByRole('switch', { name: 'Local recognition hints' }).click();
    await expect.poll(() => mutations().length).toBe(1);
    expect(mutations()[0]).toEqual({
      kind: 'setPreferences',
      preferences: { correctionsEnabled: true, learningEnabled: true, recognitionHintsEnabled: true, cloudHintsEnabled: false, syncEnabled: false },
    });

    await tools.getByRole('textbox', { name: 'Dictionary content' }).fill('{"terms":[]}');
    await tools.getByRole('button', { name: 'Preview import' }).click();
    await tools.getByText('Import 1 words and 1 corrections').waitFor();
    await tools.getByText('1 duplicate skipped').waitFor();
    lib.revision += 1;
    await tools.getByRole('button', { name: 'Import these entries' }).click();
    await tools.getByText('Could not complete this action. Your existing dictionary is preserved. Check the input or refresh and try again.').waitFor();
    expect(lib.terms).toHaveLength(0);
    await window.page.getByRole('button', { name: 'Refresh dictionary' }).count(); // the page banner is for the page's own errors
    await window.page.evaluate(() => globalThis.dispatchEvent(new Event('focus')));
    await expect.poll(() => window.callsOf('vocabulary_snapshot').length).toBeGreaterThan(1);
    await tools.getByRole('button', { name: 'Preview import' }).click();
    await tools.getByRole('button', { name: 'Import these entries' }).click();
    await expect.poll(() => lib.terms.length).toBe(1);
    // The page clears the field once it has the import's answer, which comes
    // after the native side has stored the entries.
    await expect.poll(() => tools.getByRole('textbox', { name: 'Dictionary content' }).inputValue()).toBe('');

    await tools.getByRole('button', { name: 'Prepare export' }).click();
    await tools.getByRole('button', { name: 'Copy export' }).waitFor();
    expect(await tools.getByRole('textbox', { name: 'Dictionary content' }).inputValue()).toBe('{"version":1}');
    await tools.getByRole('textbox', { name: 'Dictionary content' }).fill('edited');
    expect(await tools.getByRole('button', { name: 'Copy export' }).count()).toBe(0);
    await tools.getByRole('button', { name: 'Export file…' }).click();
    await tools.getByText('Saved quillory-dictionary.json').waitFor();

    await tools.getByRole('textbox', { name: 'Profile name' }).fill(' Editors ');
    await tools.getByRole('textbox', { name: 'Application identifiers · one per line' }).fill('a\n\n  b  ');
    await tools.getByRole('button', { name: 'Save profile' }).click();
    await expect.poll(() => lib.profiles.length).toBe(1);
    expect(mutations().at(-1)).toEqual({ kind: 'upsertProfile', profile: { id: '', name: 'Editors', applicationIds: ['a', 'b'] } });

    await tools.getByRole('checkbox', { name: 'Also reset “Never suggest” decisions' }).check();
    await tools.getByRole('button', { name: 'Clear learned data…' }).click();
    await tools.getByRole('button', { name: 'Confirm clear learning data' }).click();
    await tools.getByRole('button', { name: 'Clear learned data…' }).waitFor();
    expect(mutations().at(-1)).toEqual({ kind: 'clearLearnedData', resetDismissals: true });
    await window.shot('dictionary-tools');
    await close(window);
  });

  it('the sync panel never applies a status for an account the user has left', async () => {
    const { window } = await openDictionary();
    const status = (accountId: string, patch: Rec = {}) => ({ authenticated: true, accountId, enabled: true, pending: 2, lastSyncedAt: null, error: null, conflicts: [], ...patch });
    window.on('get_correction_shortcut', null);
    window.on('vocabulary_sync_status', () => status(USER.id));
    const held = deferred<unknown>();
    window.on('vocabulary_sync_now', () => held.promise);
    await window.page.getByRole('button', { name: 'Dictionary preferences and tools' }).click();
    const panel = window.page.getByTestId('sync-panel');
    await panel.getByText('Synchronization on · 2 pending changes').waitFor();
    await panel.getByRole('button', { name: 'Sync now' }).click();
    await window.waitForCall('vocabulary_sync_now');
    expect(window.callsOf('vocabulary_sync_now')).toEqual([{ expectedAccountId: USER.id }]);
    // Another account signs in while the sync runs.
    const other = { ...USER, id: 'user-2', email: 'grace@example.com' };
    window.on('vocabulary_sync_status', () => status('user-2', { enabled: false }));
    await window.emit('auth-state-changed', auth({ stateRevision: 9, sessionGeneration: 2, user: other }));
    held.resolve(status(USER.id, { pending: 0 }));
    await panel.getByRole('button', { name: 'Set up synchronization…' }).waitFor();
    expect(await panel.getByText(/pending change/).count()).toBe(0);
    await close(window);
  });

  it('shows 50 of 51 conflicts and resolves one with the remote revision, or null without a remote side', async () => {
    const { window } = await openDictionary();
    const side = (id: string, revision: number) => ({
      entityId: id,
      kind: 'rule',
      revision,
      deleted: false,
      updatedAt: '2026-12-01T00:00:00Z',
      cursor: 'c',
      data: { termId: null, name: 'n', original: 'teh', replacement: 'the', scope: { language: null, profileId: 'gone' }, matchMode: 'literal', caseSensitive: false, protectStructuredText: true, enabled: true, provenance: 'manual' },
    });
    const conflicts = Array.from({ length: 51 }, (_, i) => ({ entityId: `e${i}`, local: side(`e${i}`, 1), remote: i === 0 ? null : side(`e${i}`, 5) }));
    const status = (list: unknown[]) => ({ authenticated: true, accountId: USER.id, enabled: true, pending: 0, lastSyncedAt: '2026-12-17T08:00:00Z', error: null, conflicts: list });
    window.on('get_correction_shortcut', null);
    window.on('vocabulary_sync_status', status(conflicts));
    window.on('vocabulary_sync_resolve', status(conflicts.slice(1)));
    await window.page.getByRole('button', { name: 'Dictionary preferences and tools' }).click();
    const panel = window.page.getByTestId('sync-panel');
    await panel.getByText('Resolve 51 conflicting changes').waitFor();
    expect(await panel.getByTestId('sync-conflict').count()).toBe(50);
    await panel.getByText('Showing 50 conflicts. Resolve these to see the next group.').waitFor();
    await panel.getByTestId('sync-conflict').first().getByText('Application profile').first().waitFor();
    await window.shot('dictionary-sync-conflicts');
    await panel.getByTestId('sync-conflict').first().getByRole('button', { name: 'Keep account version' }).click();
    await panel.getByText('Resolve 50 conflicting changes').waitFor();
    expect(await panel.getByText('Showing 50 conflicts').count()).toBe(0);
    expect(window.callsOf('vocabulary_sync_resolve')).toEqual([{ entityId: 'e0', choice: 'remote', expectedAccountId: USER.id, expectedRemoteRevision: null }]);
    await close(window);
  });

  it('shows its loading rows, never an empty list with "Select this page", until the first page arrives', async () => {
    const window = await dashboard();
    serveDictionary(window, library({ terms: [term('t1', 'Kubernetes')] }));
    const first = deferred<void>();
    let held = true;
    window.on('vocabulary_query', async (a: Rec) => {
      if (held) await first.promise;
      const request = a.request as Rec;
      return { libraryId: 'local', revision: 7, total: 1, nextOffset: null, terms: request.view === 'words' ? [term('t1', 'Kubernetes')] : [], rules: [], suggestions: [], deletedItems: [] };
    });
    await load(window, server.url);
    await nav(window, 'Dictionary').click();
    await window.waitForCall('vocabulary_query');
    await window.page.getByRole('status', { name: 'Loading dictionary' }).waitFor();
    expect(await window.page.getByText('Select this page').count()).toBe(0);
    held = false;
    first.resolve();
    await window.page.getByText('Kubernetes').waitFor();
    await window.page.getByText('Select this page').waitFor();
    await close(window);
  });

  it('the tester keeps what was typed while its preview ran, and wraps a preview of one unbroken word', async () => {
    const { window } = await openDictionary();
    const answered = deferred<void>();
    const long = 'x'.repeat(100_000);
    window.on('vocabulary_preview', async (a: Rec) => {
      await answered.promise;
      return { text: a.text === 'teh cat' ? 'the cat' : long, revision: 7, warnings: a.text === 'teh cat' ? [] : ['w'.repeat(2000)], changes: [] };
    });
    await window.page.getByRole('button', { name: 'Test saved dictionary' }).click();
    const tester = window.page.getByTestId('dictionary-tester');
    const sentence = tester.getByRole('textbox', { name: 'Test sentence' });
    const language = tester.getByRole('textbox', { name: 'Test language code' });
    await sentence.fill('teh cat');
    await language.fill('en');
    await tester.getByRole('button', { name: 'Run preview' }).click();
    await window.waitForCall('vocabulary_preview');
    await sentence.pressSequentially(' sat');
    await language.fill('de');
    answered.resolve();
    await window.barrier();
    await expect.poll(() => tester.getByRole('button', { name: 'Run preview' }).isEnabled()).toBe(true);
    expect([await sentence.inputValue(), await language.inputValue()]).toEqual(['teh cat sat', 'de']);
    // The answer was for the sentence as it was: it is not shown for the new one.
    expect(await tester.getByTestId('preview-result').count()).toBe(0);
    await sentence.fill(long);
    await tester.getByRole('button', { name: 'Run preview' }).click();
    await tester.getByTestId('preview-result').waitFor();
    const main = window.page.getByTestId('dashboard-main');
    // The text and a 2,000-character warning both wrap inside the page.
    await tester.getByText('w'.repeat(2000)).waitFor();
    expect(await main.evaluate((m) => m.scrollWidth <= m.clientWidth)).toBe(true);
    await close(window);
  });

  it('a suggestion of 120 unbroken characters and its evidence wrap inside the Review view', async () => {
    const original = 'k'.repeat(120);
    const replacement = 'K'.repeat(120);
    const suggestion = {
      id: 's1',
      original,
      replacement,
      scope: { language: null, profileId: null },
      state: 'pending',
      distinctDictations: 3,
      occurrences: 4,
      explicitCorrections: 1,
      lastSeen: '2026-12-16T09:10:00Z',
      snoozedUntil: null,
      evidence: [
        {
          historyId: 'h1',
          sentence: `we deploy with ${original} today`,
          original,
          replacement,
          sourceStart: 15,
          sourceEnd: 135,
          model: 'm'.repeat(256),
          context: { language: 'en', applicationId: null },
          explicitCorrection: true,
          observedAt: '2026-12-16T09:10:00Z',
        },
      ],
    };
    const { window } = await openDictionary(library({ suggestions: [suggestion] }));
    await window.page.getByRole('tab', { name: /^Review/ }).click();
    const card = window.page.getByTestId('suggestion');
    await card.waitFor();
    const main = window.page.getByTestId('dashboard-main');
    expect(await main.evaluate((m) => m.scrollWidth <= m.clientWidth)).toBe(true);
    expect(await card.evaluate((c) => c.scrollWidth <= c.clientWidth)).toBe(true);
    await window.shot('dictionary-review-long-suggestion');
    await close(window);
  });
});
