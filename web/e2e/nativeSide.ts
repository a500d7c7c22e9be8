/**
 * A complete stand-in native side for the tests that walk every screen
 * (accessibility, keyboard, pictures): a signed-in account with its
 * model set up, a few dictations, a small dictionary, the settings and
 * the shell's own queries all answered as the program answers them.
 * Nothing native can run in these browser tests; the program's GUI tests
 * show the same page inside the real webview.
 */
import { auth, historyPage, historyRecord, listenerStatus, micState, preferences, signedOut, statistics, transcription } from '../src/testing/records';
import { library, rule, serveDictionary, term } from './fakeDictionary';
import { launch, load, openWindow, servePage, type FakeWindow } from './harness';

type Rec = Record<string, unknown>;

export const DICTATIONS = [
  historyRecord({ id: 'h1', text: 'I like the cat.', raw_text: 'i like teh cat', timestamp: '2026-12-17T04:00:00Z', word_count: 4 }),
  historyRecord({ id: 'h2', text: 'Ship the release notes today.', timestamp: '2026-12-16T18:30:00Z', word_count: 5, corrected_text: 'Ship the release notes tonight.' }),
  historyRecord({ id: 'h3', text: 'Quillory handles dictation.', raw_text: 'quill ori handles dictation', timestamp: '2026-12-16T09:10:00Z', word_count: 3 }),
];

export const DICTIONARY = () =>
  library({
    terms: [term('t1', 'Kubernetes'), term('t2', 'Tandrel')],
    rules: [rule('r1', 'cube', 'Kubernetes', { termId: 't1' }), rule('r2', 'teh', 'the'), rule('r3', 'old rule', 'new rule', { enabled: false, provenance: 'legacy-import' })],
    profiles: [{ id: 'p1', name: 'Terminal', applicationIds: ['org.gnome.Terminal'] }],
  });

const MODELS = [
  { name: 'parakeet-v3', display_name: 'Parakeet v3', size_mb: 640, downloaded: true },
  { name: 'large-v3-turbo', display_name: 'Whisper Large v3 Turbo', size_mb: 1550, downloaded: false },
];

/** Answers every command a signed-in dashboard sends while the user walks its pages. */
export function dashboardSide(window: FakeWindow, records: Rec[] = DICTATIONS): FakeWindow {
  const answers: Record<string, unknown> = {
    get_window_label: 'dashboard',
    init_auth: null,
    check_session: auth(),
    get_auth_state: auth(),
    get_transcription_snapshot: transcription({
      activeTarget: { kind: 'local', modelId: 'parakeet-v3' },
      configuredTarget: { kind: 'local', modelId: 'parakeet-v3' },
    }),
    get_preferences_snapshot: preferences(),
    capture_analytics: null,
    get_ptt_listener_status: listenerStatus(),
    get_statistics_snapshot: statistics({ stats: { total_words: 12_480, total_seconds: 3900, total_sessions: 342, first_used: null, last_used: null } }),
    get_settings: { push_to_talk_key: 'Control+Alt', toggle_recording_key: 'Control+Shift+KeyR', hotkey: '' },
    get_push_to_talk_key: 'Control+Alt',
    get_managed_push_to_talk_key: 'Control+Alt',
    get_recommended_single_key_push_to_talk: 'AltRight',
    check_permissions: { hotkey_supported: true, hotkey_detail: null, injection_available: true, display_server: 'x11' },
    get_app_update_state: { required: false, minVersion: null, currentVersion: '4.1.21' },
    'plugin:app|version': '4.1.21',
    'plugin:app|bundle_type': null,
    get_launch_at_login: false,
    get_recording_sound_enabled: true,
    get_mute_system_audio_while_recording: false,
    get_copy_to_clipboard: false,
    get_auto_enhance_prompt: false,
    get_input_gain: 1,
    get_audio_input_state: micState({ devices: [{ name: 'Built-in Microphone', is_default: true }], active_device_name: 'Built-in Microphone' }),
    get_custom_instructions: '',
    get_models: MODELS,
    get_correction_shortcut: null,
    vocabulary_sync_status: { authenticated: true, enabled: false, accountId: 'user-1', pending: 0, lastSyncedAt: null, error: null, conflicts: [] },
    broadcast_theme_change: null,
    'plugin:window|start_dragging': null,
    'plugin:window|minimize': null,
    'plugin:window|toggle_maximize': null,
    'plugin:window|close': null,
  };
  for (const [cmd, answer] of Object.entries(answers)) window.on(cmd, answer);
  const page = (args: Rec) => {
    const offset = Number(args.offset);
    const slice = records.slice(offset, offset + Number(args.limit));
    return historyPage({ records: slice, total: records.length, nextOffset: offset + slice.length < records.length ? offset + slice.length : null });
  };
  window.on('get_history_page', page);
  window.on('history_record', (args: Rec) => records.find((r) => r.id === args.id) ?? null);
  serveDictionary(window, DICTIONARY());
  return window;
}

/** The pill window's own commands, for a signed-in (or signed-out) account and a free (or locked) pill. */
export function pillSide(window: FakeWindow, options: { signedIn?: boolean; locked?: boolean } = {}): FakeWindow {
  window.on('get_window_label', 'main');
  window.on('init_auth', null);
  window.on('check_session', options.signedIn === false ? signedOut() : auth());
  window.on('get_auth_state', options.signedIn === false ? signedOut() : auth());
  window.on('get_transcription_snapshot', transcription());
  window.on('get_preferences_snapshot', preferences({ widgetLocked: options.locked ?? false }));
  for (const cmd of [
    'show_widget_window',
    'resize_widget_to_content',
    'set_widget_cursor_zones',
    'set_widget_dragging',
    'plugin:window|start_dragging',
    'save_widget_position',
    'play_recording_cue',
    'reveal_widget_for_notification',
    'show_dashboard',
    'cancel_recording_session',
    'capture_analytics',
  ])
    window.on(cmd, null);
  return window;
}

/** The server and the browser of one test file. */
export function browserFixture() {
  const fixture = {
    server: null as Awaited<ReturnType<typeof servePage>> | null,
    browser: null as Awaited<ReturnType<typeof launch>> | null,
    async start() {
      fixture.server = await servePage();
      fixture.browser = await launch();
    },
    async stop() {
      await fixture.browser?.close();
      await fixture.server?.close();
    },
    /**
     * A signed-in dashboard past onboarding and this version's release notes, loaded and showing Home;
     * `answers` replace the native side's answers from the start.
     */
    async dashboard(options: Parameters<typeof openWindow>[2] = {}, answers: Rec = {}): Promise<FakeWindow> {
      const storage = { quillory_onboarding_complete: 'true', quillory_whats_new_last_acknowledged: '4.1.21', ...options.storage };
      const window = dashboardSide(await openWindow(fixture.browser!, 'dashboard', { ...options, storage }));
      for (const [cmd, answer] of Object.entries(answers)) window.on(cmd, answer);
      await load(window, fixture.server!.url);
      await window.page.getByText("What you've shipped by voice.").waitFor();
      return window;
    },
    url: () => fixture.server!.url,
  };
  return fixture;
}

export const nav = (window: FakeWindow, name: string) => window.page.getByRole('navigation', { name: 'Sections' }).getByRole('button', { name });
export const close = (window: FakeWindow) => window.page.context().close();
