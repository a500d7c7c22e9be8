import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { auth, historyPage, historyRecord, preferences, signedOut, statistics, transcription } from '../src/testing/records';
import { launch, load, openWindow, Refusal, servePage, type FakeWindow } from './harness';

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

const listenerStatus = (patch: Record<string, unknown> = {}) => ({
  state: 'installed',
  last_error: null,
  hotkey_supported: true,
  paused: false,
  push_to_talk_key: 'Control+Alt',
  toggle_recording_key: 'Control+Shift+KeyR',
  ...patch,
});

const RECORDS = [
  historyRecord({ id: 'h1', text: 'I like the cat.', raw_text: 'i like teh cat', timestamp: '2026-12-17T04:00:00Z', word_count: 4 }),
  historyRecord({ id: 'h2', text: 'Ship the release notes today.', timestamp: '2026-12-16T18:30:00Z', word_count: 5, corrected_text: 'Ship the release notes tonight.' }),
  historyRecord({
    id: 'h3',
    text: 'Quillory handles dictation.',
    raw_text: 'quill ori handles dictation',
    timestamp: '2026-12-16T09:10:00Z',
    word_count: 3,
    dictionary_trace: [{ original: 'quill ori', replacement: 'Quillory', ruleId: 'r-7' }],
    dictionary_revision: 12,
  }),
];

/** A signed-in native side with its model ready, the listener running and three dictations. */
function dashboardSide(window: FakeWindow, patch: { signedIn?: boolean; onboardingDone?: boolean } = {}) {
  const signedIn = patch.signedIn ?? true;
  window.on('get_window_label', 'dashboard');
  window.on('init_auth', null);
  window.on('check_session', signedIn ? auth() : signedOut());
  window.on('get_auth_state', signedIn ? auth() : signedOut());
  window.on('get_transcription_snapshot', transcription({ activeTarget: { kind: 'local', modelId: 'parakeet-unified-en' }, configuredTarget: { kind: 'local', modelId: 'parakeet-unified-en' } }));
  window.on('get_preferences_snapshot', preferences());
  window.on('capture_analytics', null);
  window.on('get_ptt_listener_status', listenerStatus());
  window.on('get_statistics_snapshot', statistics({ stats: { total_words: 12_480, total_seconds: 3900, total_sessions: 342, first_used: null, last_used: null } }));
  window.on('get_history_page', (args: Record<string, unknown>) => {
    const query = String(args.query ?? '').toLowerCase();
    const records = RECORDS.filter((r) => String(r.corrected_text ?? r.text).toLowerCase().includes(query.trim()));
    const limit = Number(args.limit);
    return historyPage({ records: records.slice(0, limit), total: records.length, nextOffset: null });
  });
  window.on('history_record', (args: Record<string, unknown>) => RECORDS.find((r) => r.id === args.id) ?? new Refusal('History record not found'));
  window.on('get_settings', { push_to_talk_key: 'Control+Alt', toggle_recording_key: 'Control+Shift+KeyR', hotkey: '' });
  window.on('get_managed_push_to_talk_key', 'Control+Alt');
  window.on('get_recommended_single_key_push_to_talk', 'AltRight');
  window.on('check_permissions', { hotkey_supported: true, hotkey_detail: null, injection_available: true, display_server: 'x11' });
  window.on('plugin:window|start_dragging', null);
  window.on('plugin:window|minimize', null);
  window.on('plugin:window|toggle_maximize', null);
  window.on('plugin:window|close', null);
  return window;
}

async function openDashboard(options: Parameters<typeof openWindow>[2] = {}, patch: Parameters<typeof dashboardSide>[1] = {}) {
  const storage = patch.onboardingDone === false ? options.storage : { quillory_onboarding_complete: 'true', ...options.storage };
  return dashboardSide(await openWindow(browser, 'dashboard', { ...options, storage }), patch);
}

const close = (window: FakeWindow) => window.page.context().close();
const nav = (window: FakeWindow, name: string) => window.page.getByRole('navigation', { name: 'Sections' }).getByRole('button', { name });

describe('pictures', () => {
  it('Home, History and Shortcuts', async () => {
    const window = await openDashboard();
    await load(window, server.url);
    await window.page.getByText('Ready to dictate').waitFor();
    await window.page.getByText('I like the cat.').waitFor();
    await window.shot('dashboard-home');
    await nav(window, 'History').click();
    await window.page.getByText('Ship the release notes tonight.').waitFor();
    await window.shot('dashboard-history');
    await nav(window, 'Shortcuts').click();
    await window.page.getByTestId('ptt-status').waitFor();
    await window.shot('dashboard-shortcuts');
    await close(window);
  });
});
