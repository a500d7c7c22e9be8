import type { Browser, Locator } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { auth, historyPage, historyRecord, listenerStatus, preferences, signedOut, statistics, transcription } from '../src/testing/records';
import { library, rule, serveDictionary, term } from './fakeDictionary';
import { launch, load, openWindow, pauseClock, Refusal, servePage, type FakeWindow } from './harness';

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

const RECORDS = [
  historyRecord({ id: 'h1', text: 'I like the cat.', raw_text: 'i like teh cat', timestamp: '2026-12-17T04:00:00Z', word_count: 4 }),
  historyRecord({ id: 'h2', text: 'Ship the release notes today.', timestamp: '2026-12-16T18:30:00Z', word_count: 5, corrected_text: 'Ship the release notes tonight.' }),
  historyRecord({
    id: 'h3',
    text: 'Quillory handles dictation.',
    raw_text: 'quill ori handles dictation',
    timestamp: '2026-12-16T09:10:00Z',
    word_count: 3,
    dictionary_trace: [{ ruleId: 'r-7', sourceStart: 0, sourceEnd: 9, outputStart: 0, outputEnd: 8, original: 'quill ori', replacement: 'Quillory' }],
    dictionary_revision: 12,
  }),
];

type Record_ = ReturnType<typeof historyRecord>;
const stored = new WeakMap<FakeWindow, Record_[]>();
const recordsOf = (window: FakeWindow) => stored.get(window) ?? RECORDS;
const setRecords = (window: FakeWindow, records: Record_[]) => stored.set(window, records);

/** A history page as the native side answers it: newest first, filtered by the query, paged. */
function pageOf(window: FakeWindow, args: Record<string, unknown>) {
  const query = String(args.query ?? '').trim().toLowerCase();
  const records = recordsOf(window).filter((r) => String((r as Record<string, unknown>).corrected_text ?? r.text).toLowerCase().includes(query));
  const offset = Number(args.offset);
  const limit = Number(args.limit);
  const slice = records.slice(offset, offset + limit);
  return historyPage({ records: slice, total: records.length, nextOffset: offset + slice.length < records.length ? offset + slice.length : null });
}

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
  window.on('get_history_page', (args: Record<string, unknown>) => pageOf(window, args));
  window.on('history_record', (args: Record<string, unknown>) => recordsOf(window).find((r) => r.id === args.id) ?? new Refusal('History record not found'));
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

const toast = (window: FakeWindow, text: string) => window.page.locator('[data-toast]').getByText(text, { exact: true });
const focusWindow = (window: FakeWindow) => window.page.evaluate(() => globalThis.dispatchEvent(new Event('focus')));
const analyticsScreens = (window: FakeWindow) =>
  window.callsOf('capture_analytics').map((a) => a.input as { event: string; screen: string | null }).filter((i) => i.event === 'screen_viewed').map((i) => i.screen);

describe('shell and navigation', () => {
  it('a narrow window starts with the sidebar collapsed; the toggle and the breakpoint move it', async () => {
    const window = await openDashboard({ viewport: { width: 700, height: 600 } });
    await load(window, server.url);
    await window.page.getByText('Ready to dictate').waitFor();
    const sidebar = window.page.getByTestId('sidebar');
    expect(await sidebar.getAttribute('data-collapsed')).toBe('true');
    expect(await sidebar.getAttribute('aria-hidden')).toBe('true');
    await window.shot('dashboard-narrow');
    await window.page.getByRole('button', { name: 'Show sidebar' }).click();
    await expect.poll(() => sidebar.getAttribute('data-collapsed')).toBe('false');
    await window.page.getByRole('button', { name: 'Hide sidebar', pressed: true }).waitFor();
    await window.page.setViewportSize({ width: 900, height: 600 });
    await window.page.waitForFunction(() => innerWidth === 900);
    expect(await sidebar.getAttribute('data-collapsed')).toBe('false');
    await window.page.setViewportSize({ width: 760, height: 600 });
    await expect.poll(() => sidebar.getAttribute('data-collapsed')).toBe('true');
    await window.page.setViewportSize({ width: 1000, height: 600 });
    await expect.poll(() => sidebar.getAttribute('data-collapsed')).toBe('false');
    await close(window);
  });

  it.each([
    ['Dictionary', 'DictionaryView'],
    ['Settings', 'SettingsView'],
  ])('the first visit to %s keeps the title band and the sidebar drawn while its chunk loads', async (page, chunk) => {
    const window = await openDashboard();
    // The chunk is held until the test has seen the window while it waits for it.
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    let asked: () => void = () => undefined;
    const requested = new Promise<void>((resolve) => (asked = resolve));
    await window.page.route(new RegExp(`/assets/${chunk}-[^/]*\\.js$`), async (route) => {
      asked();
      await held;
      await route.continue();
    });
    await load(window, server.url);
    await window.page.getByText('Ready to dictate').waitFor();
    // Every change to the page and every frame, until the page has come: the
    // sidebar's sections and the title band are there and drawn.
    await window.page.evaluate(() => {
      const gaps: string[] = [];
      const look = (when: string) => {
        for (const selector of ['nav[aria-label="Sections"]', '[data-testid="title-band"]']) {
          const el = document.querySelector(selector);
          if (!el?.checkVisibility() || el.getBoundingClientRect().height === 0) gaps.push(`${selector} not drawn at a ${when}`);
        }
      };
      new MutationObserver(() => look('change')).observe(document.body, { subtree: true, childList: true, attributes: true });
      const frame = () => {
        look('frame');
        requestAnimationFrame(frame);
      };
      frame();
      (window as unknown as { shellGaps: string[] }).shellGaps = gaps;
    });
    await nav(window, page).click();
    await requested;
    await expect(window.page.getByRole('navigation', { name: 'Sections' }).isVisible()).resolves.toBe(true);
    await expect(window.page.getByTestId('title-band').isVisible()).resolves.toBe(true);
    release();
    await window.page.getByRole('heading', { name: page, level: 1 }).waitFor();
    expect(await window.page.evaluate(() => [...new Set((window as unknown as { shellGaps: string[] }).shellGaps)])).toEqual([]);
    await close(window);
  });

  it('the title bar drags the window from its empty stretches only; its buttons minimise, maximise and close', async () => {
    const window = await openDashboard();
    await load(window, server.url);
    await window.page.getByText('Ready to dictate').waitFor();
    const band = window.page.getByTestId('title-band');
    const box = (await band.boundingBox())!;
    await window.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await window.waitForCall('plugin:window|start_dragging');
    // The mark and the name let the press through to the region behind them.
    await window.page.getByText('Quillory', { exact: true }).first().click({ force: true });
    await window.waitForCall('plugin:window|start_dragging', 2);
    await window.page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
    await window.waitForCall('plugin:window|internal_toggle_maximize');
    const drags = window.callsOf('plugin:window|start_dragging').length;
    for (const name of ['Minimize', 'Maximize', 'Close', 'Hide sidebar']) await window.page.getByRole('button', { name }).click();
    await window.page.getByRole('button', { name: 'Show sidebar' }).click();
    await window.barrier();
    expect(window.callsOf('plugin:window|start_dragging')).toHaveLength(drags);
    expect(window.callsOf('plugin:window|minimize')).toHaveLength(1);
    expect(window.callsOf('plugin:window|toggle_maximize')).toHaveLength(1);
    expect(window.callsOf('plugin:window|close')).toHaveLength(1);
    await close(window);
  });

  // The overlays that cover the window: what the native side answers before the page loads, and what brings each up after.
  const gate = (w: FakeWindow) => w.on('get_app_update_state', { required: true, minVersion: '4.3.0', currentVersion: '4.1.21' });
  const expire = (w: FakeWindow) => w.emit('auth-state-changed', auth({ stateRevision: 5, status: 'session_expired', isAuthenticated: false, user: null }));
  const confirmClear = async (w: FakeWindow) => {
    await nav(w, 'History').click();
    await w.page.getByRole('button', { name: 'More actions' }).click();
    await w.page.getByRole('menuitem', { name: 'Clear history' }).click();
  };
  const OVERLAYS: [string, Parameters<typeof openDashboard>[1], ((w: FakeWindow) => void) | null, ((w: FakeWindow) => Promise<unknown>) | null, string][] = [
    ['the session-expired overlay', {}, null, expire, '[role="dialog"]'],
    ['the update gate', {}, gate, null, '[role="alertdialog"]'],
    ['the onboarding dialog', { onboardingDone: false }, null, null, '[data-testid="onboarding"]'],
    ['a confirmation dialog', {}, null, confirmClear, '[role="dialog"]'],
  ];

  it.each(OVERLAYS)('under %s the title bar still moves, minimises, maximises and closes the window, and the overlay stays', async (what, patch, before, after, overlay) => {
    const window = await openDashboard({}, patch);
    window.on('get_app_update_state', { required: false, minVersion: null, currentVersion: '4.1.21' });
    before?.(window);
    await load(window, server.url);
    await window.page.getByTestId('title-band').waitFor();
    await window.waitForCall('plugin:event|listen');
    await after?.(window);
    await window.page.locator(overlay).waitFor();
    const band = (await window.page.getByTestId('title-band').boundingBox())!;
    await window.page.mouse.click(band.x + band.width / 2, band.y + band.height / 2);
    await window.waitForCall('plugin:window|start_dragging');
    for (const name of ['Minimize', 'Maximize', 'Close']) await window.page.getByRole('button', { name, includeHidden: true }).click();
    await window.barrier();
    expect(['minimize', 'toggle_maximize', 'close'].map((c) => window.callsOf(`plugin:window|${c}`).length)).toEqual([1, 1, 1]);
    await expect(window.page.locator(overlay).count()).resolves.toBe(1);
    expect(window.callsOf('clear_history')).toHaveLength(0);
    await window.shot(`dashboard-band-over-${what.replace(/\W+/g, '-')}`);
    await close(window);
  });

  it('reports each change of page once, signed-out pages sit behind the gate, and Ctrl+Shift+F writes to support', async () => {
    const window = await openDashboard();
    window.on('open_support_email', null);
    await load(window, server.url);
    await window.page.getByText('Ready to dictate').waitFor();
    await nav(window, 'History').click();
    await nav(window, 'History').click();
    await nav(window, 'Home').click();
    await window.page.getByText('Ready to dictate').waitFor();
    await window.barrier();
    expect(analyticsScreens(window)).toEqual(['home', 'history', 'home']);
    expect(await nav(window, 'Home').getAttribute('aria-current')).toBe('page');

    await nav(window, 'History').click();
    const search = window.page.getByRole('searchbox', { name: 'Search transcription history' });
    await search.click();
    await window.page.keyboard.press('Control+Shift+F');
    await window.waitForCall('open_support_email');
    expect(await search.inputValue()).toBe('');
    await close(window);
  });

  it('a focus gain refreshes the data at most every 10 s', async () => {
    const window = await openDashboard();
    await window.page.clock.install({ time: 5_000_000 });
    await load(window, server.url);
    await window.page.getByText('Ready to dictate').waitFor();
    await window.page.clock.runFor(10_000);
    await window.barrier();
    const reads = () => window.callsOf('get_statistics_snapshot').length;
    const before = reads();
    await focusWindow(window);
    await window.waitForCall('get_statistics_snapshot', before + 1);
    await window.page.clock.runFor(5000);
    await focusWindow(window);
    await window.barrier();
    expect(reads()).toBe(before + 1);
    await window.page.clock.runFor(6000);
    await focusWindow(window);
    await window.waitForCall('get_statistics_snapshot', before + 2);
    await close(window);
  });
});

describe('Home', () => {
  it('shows "Setup status unavailable" when the listener status cannot be read, and zeros without statistics', async () => {
    const window = await openDashboard();
    window.on('get_ptt_listener_status', new Refusal('Command get_ptt_listener_status is not available yet'));
    window.on('get_statistics_snapshot', new Refusal('Command get_statistics_snapshot is not available yet'));
    await load(window, server.url);
    await window.page.getByText('Setup status unavailable').waitFor();
    await expect(window.page.getByTestId('stats-grid').innerText()).resolves.toMatch(/Words\s*0\s*Speaking time\s*0s\s*Recordings\s*0\s*Avg pace\s*0 wpm/);
    expect(window.console.some((line) => line.startsWith('Could not read push-to-talk status:'))).toBe(true);
    await window.shot('dashboard-home-unavailable');
    // A focus event reads again and shows what it says.
    window.on('get_ptt_listener_status', listenerStatus({ paused: true }));
    await focusWindow(window);
    await window.page.getByText('Listener paused').waitFor();
    await close(window);
  });
});

describe('text that does not fit', () => {
  it('shows the whole status line at the window\'s opening size', async () => {
    const window = await openDashboard();
    await load(window, server.url);
    const detail = window.page.getByText('Hold the key in any app and speak. Release to paste.');
    await detail.waitFor();
    expect(await detail.evaluate((el) => el.scrollWidth <= el.clientWidth && getComputedStyle(el).textOverflow !== 'ellipsis')).toBe(true);
    await close(window);
  });

  it.each([800, 900])('at %i px the status line keeps its width, and the keys, the engine and the buttons wrap below it', async (width) => {
    const window = await openDashboard({ viewport: { width, height: 700 } });
    await load(window, server.url);
    const title = window.page.getByText('Ready to dictate', { exact: true });
    const detail = window.page.getByText('Hold the key in any app and speak. Release to paste.');
    await detail.waitFor();
    // One line each: no taller than its line height.
    for (const line of [title, detail]) expect(await line.evaluate((el) => el.getBoundingClientRect().height <= parseFloat(getComputedStyle(el).lineHeight) + 1)).toBe(true);
    const text = (await window.page.getByTestId('setup-status-text').boundingBox())!;
    const engine = (await window.page.getByRole('button', { name: 'Engine' }).boundingBox())!;
    expect(engine.y).toBeGreaterThanOrEqual(text.y + text.height);
    await window.shot(`dashboard-home-${width}`);
    await close(window);
  });

  it('a failure toast with a long native message shows four lines and its Dismiss button, with the whole text one press away', async () => {
    const message = 'The native side said: ' + 'details '.repeat(2500) + 'end.';
    const window = await openDashboard({ storage: { quillory_settings_tab: 'general' } });
    window.on('set_launch_at_login', new Refusal(message));
    await load(window, server.url);
    await nav(window, 'Settings').click();
    await window.page.getByRole('switch', { name: 'Launch at login' }).click();
    const toast = window.page.locator('[data-toast="error"]');
    await toast.waitFor();
    const box = (await toast.boundingBox())!;
    expect(box.height).toBeLessThan(160);
    expect(box.y + box.height).toBeLessThanOrEqual(700);
    await expect(toast.getByRole('button', { name: 'Dismiss' }).isVisible()).resolves.toBe(true);
    await window.shot('dashboard-toast-long');
    await toast.getByRole('button', { name: 'Show all' }).click();
    const text = toast.locator('p');
    expect(await text.evaluate((p) => p.textContent)).toBe('Failed to update setting: ' + message);
    // The whole text scrolls inside the toast; the toast stays within the window.
    expect(await text.evaluate((p) => p.scrollHeight > p.clientHeight && getComputedStyle(p).overflowY === 'auto')).toBe(true);
    const opened = (await toast.boundingBox())!;
    expect(opened.y).toBeGreaterThanOrEqual(0);
    await toast.getByRole('button', { name: 'Dismiss' }).click();
    await toast.waitFor({ state: 'detached' });
    await close(window);
  });

  it('a dictation of one unbroken 100,000-character word wraps inside the page when opened', async () => {
    const url = 'https://example.com/' + 'a'.repeat(100_000);
    const window = await openDashboard();
    setRecords(window, [historyRecord({ id: 'long', text: url, raw_text: url, word_count: 1 })]);
    await load(window, server.url);
    await nav(window, 'History').click();
    await window.page.locator('[data-record="long"] button[aria-expanded]').click();
    await window.page.getByText('Original recognition').waitFor();
    const main = window.page.getByTestId('dashboard-main');
    expect(await main.evaluate((m) => m.scrollWidth <= m.clientWidth)).toBe(true);
    expect(await window.page.evaluate(() => document.documentElement.scrollWidth <= innerWidth)).toBe(true);
    await close(window);
  });
});

describe('right-to-left text', () => {
  // Punctuation and digits at the ends, where a left-to-right line puts them wrong.
  const HEBREW = 'שלום עולם 123!';
  const ARABIC = 'مرحبا بالعالم 42!';
  const MIXED = 'Ship שלום 7!';

  /** How one piece of user text is laid out: its dir, its direction, and whether its last character ("!") is drawn left of its first. */
  const layout = (text: Locator) =>
    text.evaluate((el) => {
      const node = el.firstChild!;
      const range = document.createRange();
      const left = (i: number) => {
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        return range.getBoundingClientRect().left;
      };
      const length = node.textContent!.length;
      return { dir: el.getAttribute('dir'), direction: getComputedStyle(el).direction, endsLeft: left(length - 1) < left(0) };
    });
  const rtl = { dir: 'auto', direction: 'rtl', endsLeft: true };
  const ltr = { dir: 'auto', direction: 'ltr', endsLeft: false };
  const exactly = (root: Locator, text: string) => root.getByText(text, { exact: true });

  it('history rows and dictionary entries take their direction from their own text; the lines around them stay left to right', async () => {
    const window = await openDashboard();
    setRecords(window, [
      historyRecord({ id: 'he', text: HEBREW, raw_text: HEBREW, word_count: 3 }),
      historyRecord({ id: 'ar', text: ARABIC, raw_text: ARABIC, word_count: 3 }),
      historyRecord({ id: 'mx', text: MIXED, raw_text: MIXED, word_count: 3 }),
    ]);
    serveDictionary(window, library({ terms: [term('t1', HEBREW), term('t2', MIXED)], rules: [rule('r1', ARABIC, HEBREW)] }));
    window.on('vocabulary_sync_status', { authenticated: true, enabled: false, accountId: 'user-1', pending: 0, lastSyncedAt: null, error: null, conflicts: [] });
    await load(window, server.url);
    await nav(window, 'History').click();
    const rows = ['he', 'ar', 'mx'].map((id) => window.page.locator(`[data-record="${id}"]`));
    await rows[0].getByText(HEBREW).first().waitFor();
    expect(await Promise.all([layout(exactly(rows[0], HEBREW)), layout(exactly(rows[1], ARABIC)), layout(exactly(rows[2], MIXED))])).toEqual([rtl, rtl, ltr]);
    // Opened, each text of the dictation the same way; the row's own line (date, words) and its labels stay as they are.
    await rows[0].getByRole('button', { expanded: false }).click();
    const texts = exactly(rows[0], HEBREW);
    await expect.poll(() => texts.count()).toBe(3);
    expect(await Promise.all([0, 1, 2].map((i) => layout(texts.nth(i))))).toEqual([rtl, rtl, rtl]);
    expect(await rows[0].getByText('3 words', { exact: false }).evaluate((el) => getComputedStyle(el).direction)).toBe('ltr');
    expect(await rows[0].getByText('Original recognition').evaluate((el) => getComputedStyle(el).direction)).toBe('ltr');
    await window.shot('dashboard-history-rtl');

    await nav(window, 'Dictionary').click();
    const words = window.page.getByTestId('dictionary-row');
    await words.first().waitFor();
    expect(await Promise.all([layout(exactly(words.nth(0), HEBREW)), layout(exactly(words.nth(1), MIXED))])).toEqual([rtl, ltr]);
    await window.page.getByRole('tab', { name: 'Corrections' }).click();
    const correction = window.page.getByTestId('dictionary-row').first();
    await exactly(correction, ARABIC).waitFor();
    // Each phrase of a correction in its own direction, the arrow between them where the interface puts it.
    expect(await Promise.all([layout(exactly(correction, ARABIC)), layout(exactly(correction, HEBREW))])).toEqual([rtl, rtl]);
    const [from, to] = await Promise.all([exactly(correction, ARABIC).boundingBox(), exactly(correction, HEBREW).boundingBox()]);
    expect(from!.x + from!.width).toBeLessThan(to!.x);
    await window.shot('dashboard-dictionary-rtl');
    await close(window);
  });
});

describe('Home readiness reads', () => {
  it('two focus reads answered out of order leave the second answer on screen', async () => {
    const window = await openDashboard();
    await load(window, server.url);
    await window.page.getByText('Ready to dictate').waitFor();
    const first = deferred();
    const second = deferred();
    const answers = [first, second];
    window.on('get_ptt_listener_status', () => answers.shift()!.promise);
    const reads = window.callsOf('get_ptt_listener_status').length;
    await focusWindow(window);
    await focusWindow(window);
    await window.waitForCall('get_ptt_listener_status', reads + 2);
    second.resolve(listenerStatus({ paused: true }));
    await window.page.getByText('Listener paused').waitFor();
    first.resolve(listenerStatus({ last_error: 'stale' }));
    await window.barrier();
    expect(await window.page.getByText('Shortcut needs attention').count()).toBe(0);
    expect(await window.page.getByText('Listener paused').isVisible()).toBe(true);
    await close(window);
  });
});

describe('History', () => {
  it('searches 250 ms after the last keystroke, and offers to clear a search with no match', async () => {
    const window = await openDashboard();
    await window.page.clock.install({ time: 5_000_000 });
    await load(window, server.url);
    await nav(window, 'History').click();
    await window.page.getByText('Ship the release notes tonight.').waitFor();
    await window.page.getByRole('searchbox').click();
    await pauseClock(window);
    const queries = () => window.callsOf('get_history_page').filter((a) => a.limit === 100).map((a) => a.query);
    const before = queries().length;
    await window.page.keyboard.type('zebra ');
    await window.page.clock.runFor(249);
    await window.barrier();
    expect(queries().length).toBe(before);
    await window.page.clock.runFor(1);
    await expect.poll(() => queries().slice(before)).toEqual(['zebra ']);
    await window.page.getByText('No matches for “zebra”').waitFor();
    await window.page.getByRole('button', { name: 'Clear search' }).click({ force: true });
    await window.page.clock.runFor(250);
    await window.page.getByText('Ship the release notes tonight.').waitFor();
    await close(window);
  });

  it('pages 100 at a time: 1–100 of 250, then 201–250 with Next disabled', async () => {
    const window = await openDashboard();
    setRecords(window, Array.from({ length: 250 }, (_, i) => historyRecord({ id: `r${i}`, text: `Take number ${i + 1}.` })));
    await load(window, server.url);
    await nav(window, 'History').click();
    const footer = window.page.getByTestId('history-footer');
    await expect.poll(() => footer.innerText()).toMatch(/^1–100 of 250/);
    expect(await footer.getByRole('button', { name: 'Previous' }).isDisabled()).toBe(true);
    await footer.getByRole('button', { name: 'Next' }).click();
    await expect.poll(() => footer.innerText()).toMatch(/^101–200 of 250/);
    await footer.getByRole('button', { name: 'Next' }).click();
    await expect.poll(() => footer.innerText()).toMatch(/^201–250 of 250/);
    expect(await footer.getByRole('button', { name: 'Next' }).isDisabled()).toBe(true);
    await window.page.getByText('Take number 201.').waitFor();
    await footer.getByRole('button', { name: 'Previous' }).click();
    await expect.poll(() => footer.innerText()).toMatch(/^101–200 of 250/);
    await close(window);
  });

  it.each([
    ['one record exported', { path: '/home/ada/history.csv', record_count: 1 }, 'success', 'Exported 1 transcription to CSV.'],
    ['three records exported', { path: '/home/ada/history.csv', record_count: 3 }, 'success', 'Exported 3 transcriptions to CSV.'],
    ['a cancelled save dialog', { path: '', record_count: 0 }, 'none', null],
    ['no answer (cancelled)', null, 'none', null],
    ['a failure', new Refusal('No space left on device'), 'error', 'Failed to export history: No space left on device'],
  ])('export with %s', async (_what, answer, _kind, text) => {
    const window = await openDashboard();
    window.on('export_history', answer);
    await load(window, server.url);
    await nav(window, 'History').click();
    await window.page.getByRole('button', { name: 'Export CSV' }).click();
    await window.waitForCall('export_history');
    await expect.poll(() => window.page.getByRole('button', { name: 'Export CSV' }).isEnabled()).toBe(true);
    if (text) await toast(window, text).waitFor();
    else expect(await window.page.getByText(/Export|transcription/).filter({ hasText: /CSV\.|Failed/ }).count()).toBe(0);
    await close(window);
  });

  it('clears only after confirmation; a failing clear or delete says so; a delete needs no confirmation', async () => {
    const window = await openDashboard();
    window.on('clear_history', new Refusal('database is locked'));
    window.on('delete_history_record', new Refusal('database is locked'));
    await load(window, server.url);
    await nav(window, 'History').click();
    await window.page.getByRole('button', { name: 'More actions' }).click();
    await window.page.getByRole('menuitem', { name: 'Clear history' }).click();
    const dialog = window.page.getByRole('alertdialog').or(window.page.getByRole('dialog'));
    await dialog.getByText('Clear all history?').waitFor();
    await window.shot('dashboard-history-clear');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await window.barrier();
    expect(window.callsOf('clear_history')).toHaveLength(0);
    await window.page.getByRole('button', { name: 'More actions' }).click();
    await window.page.getByRole('menuitem', { name: 'Clear history' }).click();
    await dialog.getByRole('button', { name: 'Clear All' }).click();
    await window.waitForCall('clear_history');
    await toast(window, 'Could not clear history.').waitFor();

    await window.page.locator('[data-record="h2"]').getByRole('button', { name: 'Delete transcription' }).click();
    expect(await window.waitForCall('delete_history_record')).toEqual({ id: 'h2' });
    await toast(window, 'Could not delete this transcription.').waitFor();
    window.on('delete_history_record', (args: Record<string, unknown>) => {
      setRecords(window, recordsOf(window).filter((r) => r.id !== args.id));
      return null;
    });
    await window.page.locator('[data-record="h2"]').getByRole('button', { name: 'Delete transcription' }).click();
    await window.page.locator('[data-record="h2"]').waitFor({ state: 'detached' });
    await close(window);
  });

  it('a correction remembered as a rule sends the misheard word and its place; a failed save keeps the draft', async () => {
    const window = await openDashboard();
    setRecords(window, [historyRecord({ id: 'c1', text: 'I like teh cat', raw_text: 'i like teh cat', word_count: 4 })]);
    window.on('history_correct', new Refusal('The dictation changed since it was read'));
    await load(window, server.url);
    await nav(window, 'History').click();
    const row = window.page.locator('[data-record="c1"]');
    await row.getByRole('button', { name: 'Correct dictation' }).click();
    const draft = row.getByRole('textbox', { name: 'My correction' });
    await draft.fill('I like the cat');
    await row.getByRole('checkbox').check();
    await expect(row.getByRole('textbox', { name: 'Misheard phrase' }).inputValue()).resolves.toBe('teh');
    await expect(row.getByRole('textbox', { name: 'Preferred spelling' }).inputValue()).resolves.toBe('the');
    await window.shot('dashboard-history-correction');
    await row.getByRole('button', { name: 'Save correction' }).click();
    const request = (await window.waitForCall('history_correct')).request as Record<string, unknown>;
    expect(request).toMatchObject({
      id: 'c1',
      expectedText: 'I like teh cat',
      correctedText: 'I like the cat',
      remember: { source: 'teh', replacement: 'the', sourceStart: 7 },
    });
    expect(request.operationId).toMatch(/^[0-9a-f-]{36}$/);
    await window.page.getByRole('alert').getByText('Could not save this correction. Your draft is kept. Refresh history if this dictation changed in another window, then try again.').waitFor();
    expect(await draft.inputValue()).toBe('I like the cat');
    await expect.poll(() => window.callsOf('capture_analytics').some((a) => (a.input as { event: string; succeeded: boolean }).event === 'history_corrected' && (a.input as { succeeded: boolean }).succeeded === false)).toBe(true);

    // A phrase the dictation does not hold is refused before anything is sent.
    await row.getByRole('textbox', { name: 'Misheard phrase' }).fill('dog');
    await row.getByRole('button', { name: 'Save correction' }).click();
    await window.page.getByRole('alert').getByText('Choose the exact misheard phrase from this dictation and its preferred spelling.').waitFor();
    expect(window.callsOf('history_correct')).toHaveLength(1);

    // Without remember the correction alone is saved, and the list is read again.
    window.on('history_correct', (args: Record<string, unknown>) => {
      const r = args.request as { correctedText: string };
      const corrected = historyRecord({ id: 'c1', text: 'I like teh cat', raw_text: 'i like teh cat', word_count: 4, corrected_text: r.correctedText });
      setRecords(window, [corrected]);
      return corrected;
    });
    await row.getByRole('checkbox').uncheck();
    const reads = window.callsOf('get_history_page').length;
    let release: () => void = () => undefined;
    const reread = new Promise<void>((resolve) => (release = resolve));
    window.on('get_history_page', async (args: Record<string, unknown>) => {
      await reread;
      return pageOf(window, args);
    });
    await draft.press('Enter');
    expect(((await window.waitForCall('history_correct', 2)).request as Record<string, unknown>).remember).toBeNull();
    await window.waitForCall('get_history_page', reads + 1);
    // Until the list holds the corrected text, no new edit can start from the text it replaced.
    expect(await row.getByRole('button', { name: 'Correct dictation' }).isDisabled()).toBe(true);
    release();
    await row.getByText('Corrected', { exact: false }).waitFor();
    await draft.waitFor({ state: 'detached' });

    // A blank draft cannot be saved by the button or by Enter.
    await row.getByRole('button', { name: 'Correct dictation' }).click();
    await draft.fill('   ');
    expect(await row.getByRole('button', { name: 'Save correction' }).isDisabled()).toBe(true);
    await draft.press('Enter');
    await window.barrier();
    expect(window.callsOf('history_correct')).toHaveLength(2);
    await close(window);
  });

  it('copies the shown text and marks only the last copied row for 2 s', async () => {
    const window = await openDashboard();
    await window.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    await window.page.clock.install({ time: 5_000_000 });
    await load(window, server.url);
    await nav(window, 'History').click();
    await window.page.getByText('Ship the release notes tonight.').waitFor();
    await pauseClock(window);
    const copy = (id: string) => window.page.locator(`[data-record="${id}"]`).getByRole('button', { name: 'Copy text' });
    // The clock is paused, animation frames too: clicks go without waiting for the button to be still.
    const marked = () => window.page.locator('[data-copied]').evaluateAll((icons) => icons.map((i) => i.closest('[data-record]')!.getAttribute('data-record')));
    await copy('h1').click({ force: true });
    await expect.poll(marked).toEqual(['h1']);
    await window.page.clock.runFor(1000);
    await copy('h2').click({ force: true });
    await expect.poll(marked).toEqual(['h2']);
    expect(await window.page.evaluate(() => navigator.clipboard.readText())).toBe('Ship the release notes tonight.');
    await window.page.clock.runFor(1999);
    expect(await marked()).toEqual(['h2']);
    await window.page.clock.runFor(1);
    await expect.poll(marked).toEqual([]);
    await close(window);
  });

  it('the open-history event opens one dictation at the top; a long or non-text detail is ignored', async () => {
    const window = await openDashboard();
    await load(window, server.url);
    await window.page.getByText('Ready to dictate').waitFor();
    const open = (detail: unknown) => window.page.evaluate((d) => globalThis.dispatchEvent(new CustomEvent('quillory-open-history', { detail: d })), detail);
    await open('x'.repeat(256));
    await open(42);
    await window.barrier();
    expect(await nav(window, 'Home').getAttribute('aria-current')).toBe('page');
    await open('h3');
    await window.page.getByText('Original recognition').waitFor();
    const first = window.page.locator('[data-record]').first();
    await expect.poll(() => first.getAttribute('data-record')).toBe('h3');
    await first.getByText('Dictionary changes · revision 12').click();
    await first.getByText('quill ori → Quillory (rule r-7)').waitFor();
    await window.shot('dashboard-history-open');
    await close(window);
  });

  it('correct-last-dictation opens the newest dictation for editing, or says there is none', async () => {
    const window = await openDashboard();
    await load(window, server.url);
    await window.page.getByText('Ready to dictate').waitFor();
    await window.emit('correct-last-dictation', null);
    await window.page.locator('[data-record="h1"]').getByRole('textbox', { name: 'My correction' }).waitFor();
    expect(await nav(window, 'History').getAttribute('aria-current')).toBe('page');
    setRecords(window, []);
    await nav(window, 'Home').click();
    await window.emit('correct-last-dictation', null);
    await toast(window, 'Dictate something first, then correct it here.').waitFor();
    expect(await nav(window, 'History').getAttribute('aria-current')).toBe('page');
    window.on('get_history_page', new Refusal('database is locked'));
    await window.emit('correct-last-dictation', null);
    await toast(window, 'Could not open the latest dictation.').waitFor();
    await close(window);
  });

  it('a history that cannot be read says so and invents nothing', async () => {
    const window = await openDashboard();
    window.on('get_history_page', new Refusal('Command get_history_page is not available yet'));
    await load(window, server.url);
    await nav(window, 'History').click();
    await window.page.getByText('History could not be refreshed').waitFor();
    await window.page.getByText('Nothing shipped yet').waitFor();
    await window.shot('dashboard-history-unavailable');
    await close(window);
  });
});

/** A native answer the test gives later. */
function deferred() {
  let resolve!: (value: unknown) => void;
  const promise = new Promise<unknown>((done) => (resolve = done));
  return { promise, resolve };
}

describe('Shortcuts', () => {
  const pttRow = (window: FakeWindow) => window.page.getByTestId('shortcut-rows').locator('> div').first();

  it('a key pressed before the listener is paused is left alone; Escape still closes, and the listener resumes', async () => {
    const window = await openDashboard();
    const pause = deferred();
    window.on('pause_hotkey_listener', () => pause.promise);
    window.on('resume_hotkey_listener', null);
    await load(window, server.url);
    await nav(window, 'Shortcuts').click();
    await pttRow(window).getByRole('button', { name: 'Change' }).click();
    await window.waitForCall('pause_hotkey_listener');
    await pttRow(window).getByText('One moment…').waitFor();
    await pttRow(window).getByText('Waiting for the current recording to stop…').waitFor();
    await window.page.evaluate(() => {
      const page = globalThis as unknown as { seen: boolean[] };
      page.seen = [];
      globalThis.addEventListener('keydown', (e) => page.seen.push(e.defaultPrevented));
    });
    await window.page.keyboard.press('KeyA');
    expect(await window.page.evaluate(() => (globalThis as unknown as { seen: boolean[] }).seen)).toEqual([false]);
    await window.page.keyboard.press('Escape');
    await pttRow(window).getByRole('button', { name: 'Change' }).waitFor();
    await window.barrier();
    expect(window.callsOf('resume_hotkey_listener')).toHaveLength(0);
    pause.resolve(null);
    await window.waitForCall('resume_hotkey_listener');
    await window.barrier();
    expect(window.callsOf('pause_hotkey_listener')).toHaveLength(1);
    expect(window.callsOf('resume_hotkey_listener')).toHaveLength(1);
    await close(window);
  });

  it('captures keys and side buttons, ignores auto-repeat, keeps the capture open when saving fails, and saves with one pause and one resume', async () => {
    const window = await openDashboard();
    window.on('pause_hotkey_listener', null);
    window.on('resume_hotkey_listener', null);
    window.on('set_push_to_talk_key', new Refusal('Mouse5 must include at least one modifier key.'));
    await load(window, server.url);
    await nav(window, 'Shortcuts').click();
    await pttRow(window).getByRole('button', { name: 'Change' }).click();
    await pttRow(window).getByText('Press keys…').waitFor();
    await pttRow(window).getByText('Press the keys you want. A single key like Alt works well for hold-to-talk. Mouse 4 / 5 work too.').waitFor();
    await window.page.keyboard.press('Control+Shift+KeyK');
    await pttRow(window).locator('[data-shortcut="Ctrl+Shift+K"]').waitFor();
    await window.page.evaluate(() =>
      globalThis.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyJ', key: 'j', repeat: true, bubbles: true, cancelable: true })),
    );
    await window.barrier();
    expect(await pttRow(window).locator('[data-shortcut]').getAttribute('data-shortcut')).toBe('Ctrl+Shift+K');
    await window.page.evaluate(() => document.body.dispatchEvent(new MouseEvent('mousedown', { button: 3, bubbles: true, cancelable: true })));
    await pttRow(window).locator('[data-shortcut="Mouse 4"]').waitFor();
    await window.page.evaluate(() => document.body.dispatchEvent(new MouseEvent('mousedown', { button: 4, bubbles: true, cancelable: true })));
    await pttRow(window).locator('[data-shortcut="Mouse 5"]').waitFor();
    await window.shot('dashboard-shortcuts-capture');
    await pttRow(window).getByRole('button', { name: 'Save' }).click();
    expect(await window.waitForCall('set_push_to_talk_key')).toEqual({ key: 'Mouse5' });
    await pttRow(window).getByText('Mouse5 must include at least one modifier key.').waitFor();
    await toast(window, 'Mouse5 must include at least one modifier key.').waitFor();
    expect(await pttRow(window).getByRole('button', { name: 'Save' }).isVisible()).toBe(true);

    window.on('set_push_to_talk_key', (args: Record<string, unknown>) => args.key);
    window.on('get_settings', { push_to_talk_key: 'Mouse5', toggle_recording_key: 'Control+Shift+KeyR', hotkey: '' });
    await pttRow(window).getByRole('button', { name: 'Save' }).click();
    await toast(window, 'Push-to-talk shortcut saved and active.').waitFor();
    await pttRow(window).locator('[data-shortcut="Mouse 5"]').waitFor();
    await pttRow(window).getByRole('button', { name: 'Change' }).waitFor();
    await window.barrier();
    expect(window.callsOf('set_push_to_talk_key')).toEqual([{ key: 'Mouse5' }, { key: 'Mouse5' }]);
    expect(window.callsOf('pause_hotkey_listener')).toHaveLength(1);
    expect(window.callsOf('resume_hotkey_listener')).toHaveLength(1);
    await close(window);
  });

  it('the window going out of sight closes an open capture and resumes the listener', async () => {
    const window = await openDashboard();
    window.on('pause_hotkey_listener', null);
    window.on('resume_hotkey_listener', null);
    await load(window, server.url);
    await nav(window, 'Shortcuts').click();
    await pttRow(window).getByRole('button', { name: 'Change' }).click();
    await pttRow(window).getByText('Press keys…').waitFor();
    await window.page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await pttRow(window).getByRole('button', { name: 'Change' }).waitFor();
    await window.waitForCall('resume_hotkey_listener');
    expect(window.callsOf('set_push_to_talk_key')).toHaveLength(0);
    await close(window);
  });

  it('shows the listener state, the offers, and reloads on ptt-hook-error', async () => {
    const window = await openDashboard();
    window.on('get_settings', { push_to_talk_key: null, toggle_recording_key: null, hotkey: '' });
    window.on('get_recommended_single_key_push_to_talk', null);
    await load(window, server.url);
    await nav(window, 'Shortcuts').click();
    await pttRow(window).getByText('Recommended for this device: Ctrl + Alt').waitFor();
    await pttRow(window).getByRole('button', { name: 'Combo · Ctrl + Alt' }).waitFor();
    expect(await pttRow(window).getByText('One key ·').count()).toBe(0);
    await window.page.locator('[data-shortcut="Ctrl+Shift+Space"]').waitFor();

    window.on('get_settings', { push_to_talk_key: 'Alt+Control', toggle_recording_key: null, hotkey: '' });
    window.on('get_ptt_listener_status', listenerStatus({ paused: true }));
    window.on('get_recommended_single_key_push_to_talk', 'AltRight');
    await window.page.getByRole('button', { name: 'Refresh' }).click();
    await expect.poll(() => window.page.getByTestId('ptt-status').innerText()).toBe('Paused');
    // The managed combination in another order is the same shortcut: no reset offered.
    expect(await pttRow(window).getByRole('button', { name: 'Combo · Ctrl + Alt' }).count()).toBe(0);
    await pttRow(window).getByRole('button', { name: 'One key · AltRight' }).waitFor();
    await window.page.getByText('Troubleshooting').click();
    await window.page.getByText('Keyboard monitor: Paused').waitFor();

    window.on('get_ptt_listener_status', listenerStatus({ state: 'failed', last_error: 'XRecord is not available on this display' }));
    await window.emit('ptt-hook-error', null);
    await window.page.getByText('Shortcut listener error').waitFor();
    await window.page.getByText('XRecord is not available on this display').first().waitFor();
    await window.page.getByText('Keyboard monitor: failed').waitFor();
    await window.shot('dashboard-shortcuts-error');

    window.on('get_settings', new Refusal('The settings file could not be read'));
    await window.page.getByRole('button', { name: 'Refresh' }).click();
    await toast(window, 'Could not load shortcuts: The settings file could not be read').waitFor();
    await close(window);
  });
});

describe('account menu and gate', () => {
  it('shows the initials and the address, goes to Settings and quits', async () => {
    const window = await openDashboard();
    const user = { id: 'u', email: 'x@example.com', emailVerified: false, roles: [] };
    window.on('check_session', auth({ user }));
    window.on('get_auth_state', auth({ user }));
    window.on('quit_app', null);
    await load(window, server.url);
    await window.page.getByRole('button', { name: 'Account' }).click();
    const menu = window.page.getByRole('menu');
    await expect(menu.getByTestId('account-initials').innerText()).resolves.toBe('X');
    await menu.getByText('Unverified').waitFor();
    await window.shot('dashboard-account-menu');
    await menu.getByRole('menuitem', { name: 'Settings' }).click();
    await expect.poll(() => nav(window, 'Settings').getAttribute('aria-current')).toBe('page');
    await window.page.getByRole('button', { name: 'Account' }).click();
    await window.page.getByRole('menuitem', { name: 'Quit Quillory' }).click();
    await window.waitForCall('quit_app');
    await close(window);
  });

  it('after the session ends, the sidebar offers "Sign in" and the account pages sit behind the gate while Shortcuts stays usable', async () => {
    const window = await openDashboard();
    await load(window, server.url);
    await window.page.getByText('Ready to dictate').waitFor();
    await window.emit('auth-state-changed', auth({ stateRevision: 5, status: 'session_expired', isAuthenticated: false, user: null }));
    // Under the session-expired overlay the page is inert to assistive technology, but it is still drawn.
    await window.page.getByTestId('sidebar').getByRole('button', { name: 'Sign in', exact: true, includeHidden: true }).waitFor();
    await window.page.getByRole('heading', { name: 'Sign in to Quillory', includeHidden: true }).waitFor();
    // The session-expired overlay covers the window; the page underneath still follows.
    await window.page.evaluate(() =>
      [...document.querySelectorAll('nav[aria-label="Sections"] button')].find((b) => b.textContent?.includes('Shortcuts'))!.dispatchEvent(new MouseEvent('click', { bubbles: true })),
    );
    await window.page.getByText('Push-to-talk', { exact: true }).waitFor();
    await window.page.evaluate(() =>
      [...document.querySelectorAll('nav[aria-label="Sections"] button')].find((b) => b.textContent?.includes('History'))!.dispatchEvent(new MouseEvent('click', { bubbles: true })),
    );
    await window.page.getByRole('heading', { name: 'Sign in to Quillory', includeHidden: true }).waitFor();
    await window.emit('auth-state-changed', auth({ stateRevision: 6 }));
    await window.page.getByRole('searchbox', { name: 'Search transcription history' }).waitFor();
    await close(window);
  });
});

describe('setup notices banner', () => {
  const permissions = (patch: Record<string, unknown>) => ({ hotkey_supported: true, hotkey_detail: null, injection_available: true, display_server: 'x11', ...patch });

  it('shows one notice at a time, and a dismissal lasts for the session', async () => {
    const window = await openDashboard();
    window.on('check_permissions', permissions({ hotkey_supported: false, injection_available: false }));
    await load(window, server.url);
    await window.page.getByText('Global shortcut setup needed').waitFor();
    await window.page.getByText('Quillory could not initialize a global shortcut backend on Linux.').waitFor();
    await window.page.getByText('Restart Quillory after updating Linux shortcut permissions.').waitFor();
    expect(await window.page.getByText('Text injection setup needed').count()).toBe(0);
    await window.shot('dashboard-banner-shortcut');
    await window.page.getByRole('button', { name: 'Dismiss shortcut setup notice' }).click();
    await window.page.getByText('Text injection setup needed').waitFor();
    await window.page.getByText('xdotool and xclip', { exact: true }).waitFor();
    await window.page.getByText('sudo apt install xdotool xclip').waitFor();
    await window.page.reload();
    await window.page.getByText('Text injection setup needed').waitFor();
    expect(await window.page.getByText('Global shortcut setup needed').count()).toBe(0);
    expect(await window.page.evaluate(() => sessionStorage.getItem('quillory_permissions_banner_dismissed:linux-hotkey'))).toBe('true');
    // Fixing the problem and coming back to the window hides the notice.
    window.on('check_permissions', permissions({ hotkey_supported: false }));
    await focusWindow(window);
    await window.page.getByText('Text injection setup needed').waitFor({ state: 'detached' });
    await close(window);
  });

  it('on Wayland names the Wayland tools, the toggle deep link and the detail text', async () => {
    const window = await openDashboard();
    window.on('check_permissions', permissions({ hotkey_supported: false, hotkey_detail: 'The GlobalShortcuts portal is missing.', display_server: 'wayland' }));
    await load(window, server.url);
    await window.page.getByText('The GlobalShortcuts portal is missing.').waitFor();
    await window.page.getByText('xdg-open quillory://toggle-recording').waitFor();
    await window.page.getByText('Use this command in a system shortcut for toggle mode, or switch to X11 for push-to-talk.').waitFor();
    await window.page.getByRole('button', { name: 'Dismiss shortcut setup notice' }).click();
    expect(await window.page.getByText('Text injection setup needed').count()).toBe(0);
    window.on('check_permissions', permissions({ injection_available: false, display_server: 'wayland' }));
    await focusWindow(window);
    await window.page.getByText('wtype and wl-copy', { exact: true }).waitFor();
    await window.page.getByText('sudo apt install wtype wl-clipboard').waitFor();
    await close(window);
  });

  it('shows nothing without a permission probe, and nothing while onboarding is not finished', async () => {
    const window = await openDashboard();
    window.on('check_permissions', new Refusal('Command check_permissions is not available yet'));
    await load(window, server.url);
    await window.waitForCall('check_permissions');
    await window.page.getByText('Ready to dictate').waitFor();
    expect(window.console.some((line) => line.startsWith('Failed to check permissions:'))).toBe(true);
    expect(await window.page.getByText(/setup needed/).count()).toBe(0);
    await close(window);

    const fresh = await openDashboard({}, { onboardingDone: false });
    fresh.on('check_permissions', permissions({ hotkey_supported: false }));
    await load(fresh, server.url);
    await fresh.page.getByText('Ready to dictate').waitFor();
    await fresh.barrier();
    expect(fresh.callsOf('check_permissions')).toHaveLength(0);
    await close(fresh);
  });
});
