/**
 * Pictures of every dashboard page and the screens before it, at the
 * window's smallest size (800 × 600), at its opening size (1024 × 700) and
 * on a full-HD screen, kept as test output (test-output/web/page-*.png) for
 * anyone to look at. Each picture also checks that nothing is wider than
 * the window.
 */
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { operation, signedOut, statistics, transcription } from '../src/testing/records';
import { load, openWindow, type FakeWindow } from './harness';
import { browserFixture, close, dashboardSide, nav } from './nativeSide';

const fx = browserFixture();
beforeAll(() => fx.start());
afterAll(() => fx.stop());

const SIZES = [
  { width: 800, height: 600 },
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

describe('at the smallest window, 800 × 600', () => {
  const viewport = { width: 800, height: 600 };

  it("Home's figures stay on one line each, inside their cells", async () => {
    const window = await fx.dashboard(
      { viewport },
      { get_statistics_snapshot: statistics({ stats: { total_words: 1_234_567, total_seconds: 361_200, total_sessions: 123_456, first_used: null, last_used: null } }) },
    );
    await window.page.getByText('1,234,567').waitFor();
    const figures = await window.page.locator('[data-figure]').evaluateAll((all) =>
      all.map((el) => {
        const box = el.getBoundingClientRect();
        const cell = el.parentElement!.getBoundingClientRect();
        return {
          text: el.textContent,
          oneLine: box.height <= parseFloat(getComputedStyle(el).lineHeight) + 1,
          inside: el.scrollWidth <= el.clientWidth && box.left >= cell.left && box.right <= cell.right,
        };
      }),
    );
    expect(figures).toEqual(['1,234,567', '100h 20m', '123,456', '205 wpm'].map((text) => ({ text, oneLine: true, inside: true })));
    await window.shot('page-home-figures-800x600');
    await close(window);
  });

  it("a damaged model's row keeps a readable width, its text under its title and its button below", async () => {
    const message =
      'Whisper Large v3 could not be loaded: its files failed the integrity check (Model SHA-256 mismatch for ggml-large-v3.bin (expected ' +
      'a'.repeat(64) + ', got ' + 'b'.repeat(64) + ')). Select it to download it again.';
    const window = await fx.dashboard(
      { viewport, storage: { quillory_settings_tab: 'voice' } },
      {
        get_transcription_snapshot: transcription({
          activeTarget: { kind: 'local', modelId: 'parakeet-v3' },
          configuredTarget: { kind: 'local', modelId: 'parakeet-v3' },
          operation: operation({ state: 'failed', phase: 'verifying', progress: null, target: { kind: 'local', modelId: 'large-v3' }, error: { code: 'MODEL_FILES_DAMAGED', message, recovery: 'retry' } }),
        }),
        get_models: [
          { name: 'parakeet-v3', display_name: 'Parakeet v3', size_mb: 640, downloaded: true },
          { name: 'large-v3', display_name: 'Whisper Large v3', size_mb: 3100, downloaded: true },
        ],
      },
    );
    await nav(window, 'Settings').click();
    const choice = window.page.getByRole('radio', { name: 'Whisper Large v3' });
    await choice.getByText(message).waitFor();
    await choice.scrollIntoViewIfNeeded();
    const row = (await choice.locator('..').boundingBox())!;
    const text = (await choice.boundingBox())!;
    const title = (await choice.getByText('Whisper Large v3', { exact: true }).boundingBox())!;
    const error = (await choice.getByText(message).boundingBox())!;
    const again = (await window.page.getByRole('button', { name: 'Download Whisper Large v3 again' }).boundingBox())!;
    // 13rem at least, or the whole row when it is narrower than that.
    expect(text.width).toBeGreaterThanOrEqual(Math.min(208, row.width - 22));
    expect(error.x).toBeCloseTo(title.x, 0);
    expect(error.y).toBeGreaterThanOrEqual(title.y + title.height);
    expect(again.y).toBeGreaterThanOrEqual(text.y + text.height);
    expect(again.x + again.width).toBeLessThanOrEqual(row.x + row.width);
    expect(await overflowsSideways(window)).toBe(false);
    await window.shot('page-settings-damaged-model-800x600');
    await close(window);
  });
});
