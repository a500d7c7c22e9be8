import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { auth, signedOut, transcription } from '../src/testing/records';
import { DIST, launch, load, openWindow, Refusal, servePage, type FakeWindow } from './harness';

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

const SIGN_IN_URL = 'https://quillory.tandrel.com/auth/desktop?state=s3cret-state&fp=device-fingerprint';

/** A dashboard whose account commands answer as a signed-out native side would. */
function signedOutDashboard(window: FakeWindow, label: 'dashboard' | 'main' = 'dashboard'): FakeWindow {
  window.on('init_auth', null);
  window.on('get_window_label', label);
  window.on('check_session', signedOut({ sessionGeneration: 1, stateRevision: 1 }));
  window.on('get_auth_state', signedOut({ sessionGeneration: 1, stateRevision: 1 }));
  window.on('broadcast_theme_change', null);
  window.on('start_web_login', SIGN_IN_URL);
  window.on('plugin:shell|open', null);
  window.on('logout', null);
  return window;
}

/** A dashboard whose account is signed in and whose model is set up: the dashboard views show. */
function signedInDashboard(window: FakeWindow, label: 'dashboard' | 'main' = 'dashboard'): FakeWindow {
  signedOutDashboard(window, label);
  window.on('check_session', auth());
  window.on('get_auth_state', auth());
  window.on('get_transcription_snapshot', transcription());
  return window;
}

const theme = (window: FakeWindow) =>
  window.page.evaluate(() => ({
    id: document.documentElement.dataset.theme,
    mode: document.documentElement.className,
    stored: localStorage.getItem('quillory-theme'),
    canvas: getComputedStyle(document.documentElement).backgroundColor,
  }));

/** The signed-in dashboard's account button, and the address its menu shows. */
const accountButton = (window: FakeWindow) => window.page.getByRole('button', { name: 'Account' });
async function signedInAs(window: FakeWindow): Promise<string> {
  await accountButton(window).click();
  const email = await window.page.getByRole('menu').locator('.truncate').first().textContent();
  await window.page.keyboard.press('Escape');
  return email ?? '';
}

describe('theme', () => {
  it.each([
    ['dracula', 'black', 'dark'],
    ['rose', 'light', 'light'],
    ['blue', 'black', 'dark'],
  ])('a stored "%s" shows %s', async (stored, id, mode) => {
    const dashboard = signedInDashboard(await openWindow(browser, 'dashboard', { storage: { ...ONBOARDED, 'quillory-theme': stored } }));
    await load(dashboard, server.url);
    await expect.poll(() => theme(dashboard)).toMatchObject({ id, mode });
    await dashboard.page.context().close();
  });

  it('a theme chosen in the dashboard is stored and broadcast; the pill follows theme-changed and ignores bad names', async () => {
    const dashboard = signedInDashboard(await openWindow(browser, 'dashboard', { storage: ONBOARDED }));
    await load(dashboard, server.url);
    await accountButton(dashboard).waitFor();
    await dashboard.page.getByRole('navigation', { name: 'Sections' }).getByRole('button', { name: 'Settings' }).click();
    await dashboard.shot('theme-dashboard-dark');
    await dashboard.page.getByRole('button', { name: /Light/ }).click();
    await expect.poll(() => theme(dashboard)).toMatchObject({ id: 'light', mode: 'light', stored: 'light', canvas: 'rgb(229, 229, 229)' });
    expect(dashboard.callsOf('broadcast_theme_change')).toEqual([{ theme: 'light' }]);
    await dashboard.shot('theme-dashboard-light');

    const pill = signedInDashboard(await openWindow(browser, 'main', { viewport: { width: 220, height: 50 } }), 'main');
    await load(pill, server.url);
    await pill.waitForCall('plugin:event|listen');
    await expect.poll(() => pill.callsOf('plugin:event|listen').some((a) => a.event === 'theme-changed')).toBe(true);
    await pill.emit('theme-changed', 'blue');
    expect(await theme(pill)).toMatchObject({ id: 'black' });
    await pill.emit('theme-changed', dashboard.callsOf('broadcast_theme_change')[0].theme);
    await expect.poll(() => theme(pill)).toMatchObject({ id: 'light', stored: 'light' });
    await pill.shot('theme-pill-light');
    await dashboard.page.context().close();
    await pill.page.context().close();
  });
});

describe('account mirror', () => {
  const hero = (window: FakeWindow, text: string) => window.page.getByText(text, { exact: true });

  it('shows the sign-in error screen with the native sentence while the account commands are not built', async () => {
    const dashboard = await openWindow(browser, 'dashboard', { storage: ONBOARDED });
    dashboard.on('get_window_label', 'dashboard');
    await load(dashboard, server.url);
    await hero(dashboard, 'Command init_auth is not available yet').waitFor();
    await expect(dashboard.page.getByText('Sign in failed').isVisible()).resolves.toBe(true);
    await dashboard.shot('account-not-built');
    await dashboard.page.context().close();
  });

  it('starts a browser sign-in, polls until the account is signed in, greets, and never logs the sign-in URL', async () => {
    const dashboard = signedOutDashboard(await openWindow(browser, 'dashboard', { storage: ONBOARDED }));
    dashboard.on('get_transcription_snapshot', transcription());
    await dashboard.page.clock.install();
    await load(dashboard, server.url);
    await dashboard.page.getByRole('button', { name: /Sign in with browser/ }).click();
    expect(await dashboard.waitForCall('start_web_login')).toEqual({ redirectUri: 'quillory://auth/callback' });
    expect(await dashboard.waitForCall('plugin:shell|open')).toEqual({ path: SIGN_IN_URL });
    await hero(dashboard, 'Awaiting Browser').waitFor();
    await dashboard.page.clock.runFor(1000);
    await dashboard.waitForCall('get_auth_state', 1);
    dashboard.on('get_auth_state', auth({ sessionGeneration: 2, stateRevision: 0 }));
    await dashboard.page.clock.runFor(1000);
    await dashboard.page.getByRole('button', { name: 'Continue to Quillory' }).waitFor();
    await dashboard.shot('sign-in-welcome');
    await dashboard.page.clock.runFor(1300);
    await accountButton(dashboard).waitFor();
    expect(await signedInAs(dashboard)).toBe('ada@example.com');
    expect(dashboard.console.filter((line) => line.includes('s3cret') || line.includes('fingerprint'))).toEqual([]);
    await dashboard.page.context().close();
  });

  it('ends a sign-in not finished within 300 s with its time-out text', async () => {
    const dashboard = signedOutDashboard(await openWindow(browser, 'dashboard', { storage: ONBOARDED }));
    await dashboard.page.clock.install({ time: 1_000_000 });
    await dashboard.page.clock.pauseAt(1_001_000);
    await load(dashboard, server.url);
    await dashboard.page.getByRole('button', { name: /Sign in with browser/ }).click();
    await dashboard.waitForCall('plugin:shell|open');
    await hero(dashboard, 'Awaiting Browser').waitFor();
    await dashboard.shot('sign-in-waiting');
    await dashboard.page.clock.runFor(299_000);
    await expect(hero(dashboard, 'Awaiting Browser').isVisible()).resolves.toBe(true);
    await dashboard.page.clock.runFor(2000);
    await hero(dashboard, 'Sign-in timed out. Please try signing in again.').waitFor();
    await dashboard.shot('sign-in-timed-out');
    await dashboard.page.context().close();
  });

  it('hands the callback deep link of its own sign-in to the native side', async () => {
    const dashboard = signedOutDashboard(await openWindow(browser, 'dashboard', { storage: ONBOARDED }));
    dashboard.on('handle_auth_callback', auth({ sessionGeneration: 2, stateRevision: 0 }));
    dashboard.on('get_transcription_snapshot', transcription());
    await load(dashboard, server.url);
    await dashboard.page.getByRole('button', { name: /Sign in with browser/ }).waitFor();
    await dashboard.emit('deep-link://open', 'quillory://auth/callback?desktopCode=d0&state=s0');
    await dashboard.page.getByRole('button', { name: /Sign in with browser/ }).click();
    await dashboard.waitForCall('plugin:shell|open');
    await dashboard.emit(
      'deep-link://open',
      'quillory://auth/callback?code=c1&state=s1&oauthState=o1&redirectUri=' + encodeURIComponent('https://quillory.tandrel.com/auth/callback'),
    );
    expect(await dashboard.waitForCall('handle_auth_callback')).toEqual({
      code: 'c1',
      desktopCode: null,
      state: 's1',
      oauthState: 'o1',
      redirectUri: 'https://quillory.tandrel.com/auth/callback',
    });
    expect(dashboard.callsOf('handle_auth_callback')).toHaveLength(1);
    await dashboard.page.getByRole('button', { name: 'Continue to Quillory' }).waitFor();
    await dashboard.page.context().close();
  });

  // Refusals that carry no words: a record without a message, and a bare number.
  it.each([
    ['start_web_login', { code: 'AUTH_START_FAILED', recovery: 'retry' }, 'Login failed'],
    ['start_web_login', 42, 'Login failed'],
    ['handle_auth_callback', { code: 'AUTH_CALLBACK_FAILED', recovery: 'retry' }, 'Authentication callback failed'],
    ['handle_auth_callback', 42, 'Authentication callback failed'],
  ])('a refused %s answered with %j says "%s", never the refusal\'s text form', async (command, refusal, sentence) => {
    const dashboard = signedOutDashboard(await openWindow(browser, 'dashboard', { storage: ONBOARDED }));
    dashboard.on(command, new Refusal(refusal));
    await load(dashboard, server.url);
    await dashboard.page.getByRole('button', { name: /Sign in with browser/ }).click();
    if (command === 'handle_auth_callback') {
      await dashboard.waitForCall('plugin:shell|open');
      await dashboard.emit('deep-link://open', 'quillory://auth/callback?desktopCode=d1&state=s1');
    }
    await hero(dashboard, sentence).waitFor();
    const shown = await dashboard.page.evaluate(() => document.body.innerText);
    expect(shown).not.toContain('[object Object]');
    expect(shown.split('\n').map((line) => line.trim())).not.toContain('42');
    await dashboard.page.context().close();
  });

  it('a sign-out the native side could not finish stays offered as "Retry sign-out" on the signed-out screen', async () => {
    const dashboard = signedInDashboard(await openWindow(browser, 'dashboard', { storage: ONBOARDED }));
    dashboard.on('logout', new Refusal('Could not delete the credentials file'));
    await load(dashboard, server.url);
    await accountButton(dashboard).click();
    await dashboard.page.getByRole('menuitem', { name: 'Sign out' }).click();
    await dashboard.page.getByRole('button', { name: /Sign in with browser/ }).waitFor();
    const unfinished = dashboard.page.getByText('Could not delete the credentials file');
    await unfinished.waitFor();
    await dashboard.shot('sign-out-unfinished');
    dashboard.on('logout', null);
    await dashboard.page.getByRole('button', { name: 'Retry sign-out' }).click();
    await unfinished.waitFor({ state: 'detached' });
    expect(dashboard.callsOf('logout')).toHaveLength(2);
    await dashboard.page.context().close();
  });
});

describe('LogoImage', () => {
  it('shows the drawn mark after three failed reloads of the image', async () => {
    const requests: string[] = [];
    const dashboard = signedOutDashboard(
      await openWindow(browser, 'dashboard', {
        beforeLoad: (page) =>
          page.route(/quillory-mark-[\w-]+\.svg/, (route) => {
            requests.push(route.request().url());
            return route.abort();
          }),
      }),
    );
    // The retries wait on the page's clock, which moves only when the test says: the loading
    // screen's own mark is gone before its first retry is due, however slow the machine.
    await dashboard.page.clock.install({ time: 1_000_000 });
    await dashboard.page.clock.pauseAt(1_001_000);
    await load(dashboard, server.url);
    await dashboard.page.getByRole('button', { name: /Sign in with browser/ }).waitFor();
    const retries = () => requests.filter((url) => /retry=\d/.test(url)).length;
    // The page's clock moves until the mark has been asked for again three times: no time of
    // the machine's own limits it (the test's time-out only ends a broken run).
    while (retries() < 3) await dashboard.page.clock.runFor(100);
    await dashboard.page.locator('[data-logo-fallback]').waitFor();
    // The first load and three reloads of the mark that gave up.
    expect(requests.filter((url) => /retry=\d/.test(url)).map((url) => url.split('?')[1])).toEqual(['retry=1', 'retry=2', 'retry=3']);
    await dashboard.shot('logo-fallback');
    await dashboard.page.context().close();
  });
});

describe('what the page ships', () => {
  it('an entry without the crash-report allow-list, and fonts as WOFF2 only', () => {
    const entry = /<script type="module"[^>]*src="\.\/([^"]+)"/.exec(readFileSync(join(DIST, 'index.html'), 'utf8'))![1];
    // Both windows load the entry; the allow-list comes with the first report.
    expect(readFileSync(join(DIST, entry), 'utf8')).not.toContain('diagnosticNumbers');
    const fonts = readdirSync(join(DIST, 'assets')).filter((name) => /\.woff2?$/.test(name));
    expect(fonts.length).toBeGreaterThan(0);
    expect(fonts.filter((name) => name.endsWith('.woff'))).toEqual([]);
  });
});

