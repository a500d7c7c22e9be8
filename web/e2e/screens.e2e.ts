import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { auth, operation, preferences, signedOut, transcription } from '../src/testing/records';
import { launch, load, openWindow, Refusal, servePage, type FakeWindow } from './harness';

// These tests are not about the first-run overlay: the user has finished it.
const ONBOARDED = { quillory_onboarding_complete: 'true' };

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

/** The account and transcription commands a signed-in native side answers. */
function nativeSide(window: FakeWindow, label: string | Refusal, patch: { signedIn?: boolean; setupComplete?: boolean } = {}) {
  const signedIn = patch.signedIn ?? true;
  window.on('get_window_label', label);
  window.on('init_auth', null);
  window.on('check_session', signedIn ? auth() : signedOut());
  window.on('get_auth_state', signedIn ? auth() : signedOut());
  window.on('get_transcription_snapshot', transcription({ setupComplete: patch.setupComplete ?? true }));
  window.on('get_preferences_snapshot', preferences());
  window.on('show_widget_window', null);
  window.on('resize_widget_to_content', null);
  window.on('set_widget_cursor_zones', null);
  window.on('set_widget_dragging', null);
  window.on('plugin:window|start_dragging', null);
  window.on('save_widget_position', null);
  window.on('play_recording_cue', null);
  window.on('reveal_widget_for_notification', null);
  window.on('get_models', [
    { name: 'parakeet-v3', display_name: 'Parakeet v3', size_mb: 640, downloaded: false },
    { name: 'large-v3', display_name: 'Whisper Large v3', size_mb: 3100, downloaded: true },
  ]);
  return window;
}

const close = (window: FakeWindow) => window.page.context().close();

describe('window routing', () => {
  it.each([
    ['the pill label', 'main' as string | Refusal],
    ['a failed label read', new Refusal('no label')],
    ['a third label', 'settings'],
  ])('%s shows the pill, transparent, and asks for its window', async (_what, label) => {
    const window = nativeSide(await openWindow(browser, 'main', { viewport: { width: 220, height: 80 } }), label);
    await load(window, server.url);
    await window.page.locator('[data-pill]').waitFor();
    await window.waitForCall('show_widget_window');
    expect(await window.page.evaluate(() => document.documentElement.classList.contains('widget-transparent'))).toBe(true);
    await close(window);
  });

  it.each([
    ['an account store still starting', { initAuth: 'pending' }, 'Signing you back in'],
    ['a signed-in account without a transcription state yet', { snapshot: 'pending' }, 'Checking your model'],
    ['a signed-in account whose setup is not complete', { setupComplete: false }, 'Pick your model.'],
    ['a signed-out account', { signedIn: false }, 'Sign in with browser'],
    ['a signed-in account with its model set up', {}, "What you've shipped by voice."],
  ])('the dashboard with %s shows "%s"', async (_what, setup: Record<string, unknown>, text) => {
    const window = nativeSide(await openWindow(browser, 'dashboard', { storage: ONBOARDED }), 'dashboard', setup as { signedIn?: boolean; setupComplete?: boolean });
    if (setup.initAuth === 'pending') window.on('init_auth', () => new Promise(() => undefined));
    if (setup.snapshot === 'pending') window.on('get_transcription_snapshot', () => new Promise(() => undefined));
    await window.page.addInitScript(() => {
      new MutationObserver(() => {
        if (document.body?.innerText.includes('Welcome back')) (window as unknown as { sawWelcome: boolean }).sawWelcome = true;
      }).observe(document, { childList: true, subtree: true, characterData: true });
    });
    await load(window, server.url);
    await window.page.getByText(text).first().waitFor();
    // A session restored at start goes straight on: no greeting.
    expect(await window.page.evaluate(() => (window as unknown as { sawWelcome?: boolean }).sawWelcome ?? false)).toBe(false);
    await window.shot(`route-${text.replace(/\W+/g, '-').toLowerCase()}`);
    await close(window);
  });

  it('a session expiry keeps the dashboard under its overlay; a sign-out shows the sign-in screen', async () => {
    const window = nativeSide(await openWindow(browser, 'dashboard', { storage: ONBOARDED }), 'dashboard');
    await load(window, server.url);
    await window.page.getByText("What you've shipped by voice.").waitFor();
    await window.waitForCall('plugin:event|listen');
    await window.emit('auth-state-changed', auth({ sessionGeneration: 1, stateRevision: 5, status: 'session_expired', isAuthenticated: false, error: 'Session expired. Please sign in again.' }));
    await window.page.getByRole('heading', { name: 'Session expired' }).waitFor();
    // The dashboard stays underneath, its account pages behind the gate (inert while the overlay holds the keyboard).
    await expect(window.page.getByRole('navigation', { name: 'Sections', includeHidden: true }).isVisible()).resolves.toBe(true);
    await expect(window.page.getByRole('heading', { name: 'Sign in to Quillory', includeHidden: true }).isVisible()).resolves.toBe(true);
    await window.shot('overlay-session-expired');
    await window.emit('auth-state-changed', signedOut({ sessionGeneration: 1, stateRevision: 6 }));
    await window.page.getByRole('button', { name: /Sign in with browser/ }).waitFor();
    await close(window);
  });

  it.each([2_000, 100_000])('a session-expired message of %i characters scrolls inside the panel, and "Sign in again" stays in the window', async (length) => {
    // Words, then one unbroken run (a token, a path) to the end.
    const words = 'The account service refused the stored session because its refresh token was revoked. '.repeat(12);
    const message = (words + 'x'.repeat(length)).slice(0, length);
    const viewport = { width: 800, height: 600 };
    const window = nativeSide(await openWindow(browser, 'dashboard', { storage: ONBOARDED, viewport }), 'dashboard');
    window.on('start_web_login', 'https://quillory.tandrel.com/auth/desktop?state=s');
    window.on('plugin:shell|open', null);
    await load(window, server.url);
    await window.page.getByText("What you've shipped by voice.").waitFor();
    await window.waitForCall('plugin:event|listen');
    await window.emit('auth-state-changed', auth({ sessionGeneration: 1, stateRevision: 5, status: 'session_expired', isAuthenticated: false, error: message }));
    const dialog = window.page.getByRole('dialog', { name: 'Session expired' });
    await dialog.waitFor();
    const text = window.page.locator(`[id="${await dialog.getAttribute('aria-describedby')}"]`);
    expect(await text.textContent()).toBe(message);
    // The whole text is there to read, in a scrolling area the keyboard reaches too.
    expect(await text.evaluate((el) => [el.scrollHeight > el.clientHeight, getComputedStyle(el).overflowY, (el as HTMLElement).tabIndex])).toEqual([true, "auto", 0]);
    const panel = (await dialog.boundingBox())!;
    expect(panel.y).toBeGreaterThanOrEqual(0);
    expect(panel.y + panel.height).toBeLessThanOrEqual(viewport.height);
    const button = dialog.getByRole('button', { name: 'Sign in again' });
    const box = (await button.boundingBox())!;
    expect(box.x).toBeGreaterThanOrEqual(panel.x);
    expect(box.x + box.width).toBeLessThanOrEqual(panel.x + panel.width);
    expect(box.y + box.height).toBeLessThanOrEqual(panel.y + panel.height);
    // The action has the focus, so Enter still signs in; the mouse reaches it too.
    expect(await button.evaluate((el) => el === document.activeElement)).toBe(true);
    await window.shot(`overlay-session-expired-${length}`);
    await button.click();
    await window.waitForCall('start_web_login');
    await close(window);
  });

  it('the update-required overlay names the minimum version, or "a newer version" without a v', async () => {
    const window = nativeSide(await openWindow(browser, 'dashboard', { storage: ONBOARDED }), 'dashboard');
    window.on('get_app_update_state', { required: true, minVersion: null, currentVersion: '4.1.21' });
    await load(window, server.url);
    await window.page.getByText("Quillory v4.1.21 can't connect reliably. Update to a newer version or newer to keep shipping.").waitFor();
    await window.shot('overlay-update-required');
    await close(window);
  });
});

describe('the update gate', () => {
  it('shows when the native side names a minimum version above ours, and lifts when a later answer no longer requires it', async () => {
    const window = nativeSide(await openWindow(browser, 'dashboard', { storage: ONBOARDED }), 'dashboard');
    // The page's clock runs on; the test moves it past the 30 s between two reads.
    await window.page.clock.install({ time: 5_000_000 });
    window.on('get_app_update_state', { required: true, minVersion: '4.3.0', currentVersion: '4.1.21' });
    await load(window, server.url);
    const gate = window.page.getByRole('alertdialog', { name: 'Update required' });
    await gate.getByText("Quillory v4.1.21 can't connect reliably. Update to v4.3.0 or newer to keep shipping.").waitFor();
    window.on('get_app_update_state', { required: false, minVersion: null, currentVersion: '4.1.21' });
    await window.page.clock.runFor(30_000);
    await gate.waitFor({ state: 'detached' });
    await close(window);
  });
});

describe('view chunks', () => {
  it('a chunk failing twice reloads the page once; failing twice again shows the crash screen', async () => {
    let loads = 0;
    const window = nativeSide(
      await openWindow(browser, 'dashboard', {
        beforeLoad: (page) => page.route(/DashboardApp-[\w-]+\.js/, (route) => route.abort()),
      }),
      'dashboard',
    );
    window.page.on('load', () => loads++);
    await load(window, server.url);
    await window.page.getByText('Quillory could not load part of the UI.').waitFor({ timeout: 15_000 });
    expect(loads).toBe(2);
    expect(await window.page.evaluate(() => sessionStorage.getItem('ql-chunk-load-reloaded'))).toBe('1');
    await window.shot('crash-screen-chunk');
    await close(window);
  });

  it('a view that throws while rendering shows the crash screen, reported to crash reporting', async () => {
    const window = nativeSide(
      await openWindow(browser, 'dashboard', {
        beforeLoad: (page) =>
          page.route(/DashboardApp-[\w-]+\.js/, async (route) => {
            // The chunk shares modules with the chunks it loads, so the bundler may hand its view
            // over as a namespace object under a short name: the stand-in answers to every name
            // the real chunk exports, as the view itself and as a namespace whose default it is.
            const original = await (await route.fetch()).text();
            const names = [...original.matchAll(/export\s*\{([^}]*)\}/g)]
              .flatMap((m) => m[1].split(','))
              .map((spec) => spec.trim().split(/\s+as\s+/).pop() ?? '')
              .filter((name) => name !== '' && name !== 'default');
            const body =
              'function Broken() { throw new RangeError("view exploded"); }\nBroken.default = Broken;\nexport default Broken;\n' +
              `export { ${names.map((name) => `Broken as ${name}`).join(', ')} };`;
            return route.fulfill({ contentType: 'text/javascript', body });
          }),
      }),
      'dashboard',
    );
    await load(window, server.url);
    await window.page.getByText('Quillory hit an unrecoverable UI error.').waitFor();
    await expect(window.page.getByText('RangeError: view exploded', { exact: true }).isVisible()).resolves.toBe(true);
    // The report goes out once the privacy filter, loaded with the first report, is in: after the
    // crash screen on a busy machine.
    const reported = () =>
      window
        .callsOf('plugin:crash-relay|envelope')
        .map((a) => String(a.envelope))
        .some((e) => e.includes('"type":"RangeError"') && !e.includes('view exploded'));
    await expect.poll(reported, { timeout: 15_000 }).toBe(true);
    await window.shot('crash-screen-render');
    await close(window);
  });
});

describe('screens', () => {
  it('the model picker recommends the first model, shows download progress and the failure hints', async () => {
    const window = nativeSide(await openWindow(browser, 'dashboard', { storage: ONBOARDED }), 'dashboard', { setupComplete: false });
    window.on('select_transcription_target', new Refusal('error sending request: tcp connect error'));
    await load(window, server.url);
    await window.page.getByRole('button', { name: 'Parakeet v3 (recommended) model' }).waitFor();
    // The state prefers a listed model: that one is chosen.
    await expect(window.page.getByRole('button', { name: 'Parakeet v3 (recommended) model' }).getAttribute('aria-pressed')).resolves.toBe('true');
    await expect(window.page.getByRole('button', { name: 'Whisper Large v3 model' }).getAttribute('aria-pressed')).resolves.toBe('false');
    await window.shot('setup-picker');
    await window.page.getByRole('button', { name: 'Download and continue' }).click();
    await window.page.getByText('Check your internet connection and firewall settings.').waitFor();
    await window.shot('setup-failed');
    await window.emit(
      'transcription-state-changed',
      transcription({ revision: 2, setupComplete: false, operation: operation({ progress: { downloaded: 320_000_000, total: 640_000_000 } }) }),
    );
    await window.page.getByText('320.0 MB / 640.0 MB 50%').waitFor();
    await window.shot('setup-downloading');
    await close(window);
  });

  it('the model picker with the whole catalogue fits the window at its opening size, and a shorter window scrolls it below the drag band', async () => {
    const catalogue = [
      ['parakeet-v3', 'Parakeet V3', 640],
      ['nemotron-streaming-en', 'Nemotron streaming', 660],
      ['parakeet-unified-en', 'Parakeet Unified', 650],
      ['large-v3-turbo', 'Whisper Large v3 Turbo', 1550],
      ['distil-large-v3.5', 'Whisper Distil Large v3.5', 1500],
      ['large-v3', 'Whisper Large v3', 3100],
    ].map(([name, display_name, size_mb]) => ({ name, display_name, size_mb, downloaded: name === 'large-v3' }));
    for (const height of [700, 520]) {
      const window = nativeSide(await openWindow(browser, 'dashboard', { storage: ONBOARDED, viewport: { width: 1024, height } }), 'dashboard', { setupComplete: false });
      window.on('get_models', catalogue);
      await load(window, server.url);
      await window.page.getByRole('button', { name: 'Whisper Large v3 model' }).waitFor();
      const layout = await window.page.evaluate(() => {
        const main = document.querySelector('main')!;
        const band = main.previousElementSibling!.getBoundingClientRect();
        return {
          fits: main.scrollHeight <= main.clientHeight,
          pageScrolls: document.documentElement.scrollHeight > innerHeight,
          mainTop: main.getBoundingClientRect().top,
          bandBottom: band.bottom,
          panelTop: main.firstElementChild!.getBoundingClientRect().top,
        };
      });
      expect(layout.pageScrolls, `${height}`).toBe(false);
      // The picker scrolls inside the area under the band, from its own top.
      expect(layout.mainTop).toBeGreaterThanOrEqual(layout.bandBottom);
      expect(layout.panelTop).toBeGreaterThanOrEqual(layout.bandBottom);
      if (height === 700) expect(layout.fits).toBe(true);
      await window.shot(`setup-whole-catalogue-${height}`);
      await close(window);
    }
  });

  it('in full motion the splash gathers its particles and ends after 3.6 s', async () => {
    const window = nativeSide(await openWindow(browser, 'dashboard', { storage: ONBOARDED, session: {} }), 'dashboard', { signedIn: false });
    await window.page.clock.install({ time: 1_000_000 });
    await window.page.clock.pauseAt(1_001_000);
    await load(window, server.url);
    await window.page.locator('[data-launch-splash]').waitFor();
    await window.page.clock.runFor(1200);
    await window.page.screenshot({ path: `${process.env.QUILLORY_WEB_SHOTS ?? 'e2e-screenshots'}/splash-particles.png` });
    await window.page.clock.runFor(2399);
    await expect(window.page.locator('[data-launch-splash]').count()).resolves.toBe(1);
    await window.page.clock.runFor(1);
    await window.page.locator('[data-launch-splash]').waitFor({ state: 'detached' });
    await close(window);
  });

  it('with reduced motion the splash ends after 2 s; a key press skips it with a short fade', async () => {
    const window = nativeSide(await openWindow(browser, 'dashboard', { storage: ONBOARDED, session: {}, reducedMotion: true }), 'dashboard', { signedIn: false });
    // Time moves only when the test says so.
    await window.page.clock.install({ time: 1_000_000 });
    await window.page.clock.pauseAt(1_001_000);
    await load(window, server.url);
    await window.page.locator('[data-launch-splash]').waitFor();
    await window.shot('splash');
    await window.page.clock.runFor(1999);
    await expect(window.page.locator('[data-launch-splash]').count()).resolves.toBe(1);
    await window.page.clock.runFor(1);
    await window.page.locator('[data-launch-splash]').waitFor({ state: 'detached' });
    expect(await window.page.evaluate(() => sessionStorage.getItem('quillory:splash-played'))).toBe('1');
    await close(window);

    const again = nativeSide(await openWindow(browser, 'dashboard', { storage: ONBOARDED, session: {} }), 'dashboard', { signedIn: false });
    await again.page.clock.install({ time: 1_000_000 });
    await again.page.clock.pauseAt(1_001_000);
    await load(again, server.url);
    await again.page.locator('[data-launch-splash]').waitFor();
    await again.page.keyboard.press('Space');
    await again.page.clock.runFor(639);
    await expect(again.page.locator('[data-launch-splash]').count()).resolves.toBe(1);
    await again.page.clock.runFor(1);
    await again.page.locator('[data-launch-splash]').waitFor({ state: 'detached' });
    await close(again);
  });
});
