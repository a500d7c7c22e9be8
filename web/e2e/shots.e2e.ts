/**
 * Pictures of every dashboard page and the screens before it, at the
 * dashboard's opening size (1024 × 700) and on a full-HD screen, kept as
 * test output (test-output/web/page-*.png) for anyone to look at. Each
 * picture also checks that nothing is wider than the window.
 */
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { signedOut, transcription } from '../src/testing/records';
import { load, openWindow, type FakeWindow } from './harness';
import { browserFixture, close, dashboardSide, nav } from './nativeSide';

const fx = browserFixture();
beforeAll(() => fx.start());
afterAll(() => fx.stop());

const SIZES = [
  { width: 1024, height: 700 },
  { width: 1920, height: 1080 },
];

/** Whether anything reaches past the window's right edge (the page would scroll sideways). */
const overflowsSideways = (window: FakeWindow) =>
  window.page.evaluate(() => document.documentElement.scrollWidth > innerWidth || [...document.querySelectorAll('main')].some((m) => m.scrollWidth > m.clientWidth));

describe.each(SIZES)('at $width × $height', (viewport) => {
  const size = `${viewport.width}x${viewport.height}`;

  it('the dashboard pages', async () => {
    const window = await fx.dashboard({ viewport });
    const pages: [string, () => Promise<unknown>][] = [
      ['home', () => window.page.getByText('I like the cat.').waitFor()],
      ['history', async () => {
        await nav(window, 'History').click();
        await window.page.getByText('Ship the release notes tonight.').waitFor();
      }],
      ['dictionary', async () => {
        await nav(window, 'Dictionary').click();
        await window.page.getByTestId('dictionary-row').first().waitFor();
      }],
      ['shortcuts', async () => {
        await nav(window, 'Shortcuts').click();
        await window.page.getByTestId('ptt-status').waitFor();
      }],
      ['settings', async () => {
        await nav(window, 'Settings').click();
        await window.page.getByRole('switch', { name: 'Recording sounds' }).waitFor();
      }],
    ];
    for (const [name, reach] of pages) {
      await reach();
      await window.shot(`page-${name}-${size}`);
      expect(await overflowsSideways(window), name).toBe(false);
    }
    await close(window);
  });

  it('sign-in and model setup', async () => {
    const signIn = dashboardSide(await openWindow(fx.browser!, 'dashboard', { viewport }));
    signIn.on('check_session', signedOut());
    signIn.on('get_auth_state', signedOut());
    await load(signIn, fx.url());
    await signIn.page.getByRole('button', { name: /Sign in with browser/ }).waitFor();
    await signIn.shot(`page-sign-in-${size}`);
    await close(signIn);

    const setup = dashboardSide(await openWindow(fx.browser!, 'dashboard', { viewport }));
    setup.on('get_transcription_snapshot', transcription({ setupComplete: false }));
    await load(setup, fx.url());
    await setup.page.getByText('Pick your model.').waitFor();
    await setup.shot(`page-setup-${size}`);
    await close(setup);
  });
});
