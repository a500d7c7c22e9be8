/**
 * axe-core over every page, dialog, menu and overlay of both windows, as
 * a user reaches them. Each test walks one window through its states and
 * collects what axe finds in each, so one failure lists them all.
 */
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { auth, signedOut, transcription } from '../src/testing/records';
import { axeViolations, type Violation } from './accessibility';
import { load, openWindow, type FakeWindow } from './harness';
import { browserFixture, close, dashboardSide, nav, pillSide } from './nativeSide';

const fx = browserFixture();
beforeAll(() => fx.start());
afterAll(() => fx.stop());

/**
 * Findings the product keeps on purpose, matched by the element's markup,
 * each with its reason: the dictionary's state buttons read "Active" or
 * "Paused" while their names say what a press does ("Pause Kubernetes");
 * a selectable card is named by what it selects ("Parakeet v3
 * (recommended) model", "Dark theme"), not by the whole of its text; the
 * greeting after a sign-in is one button over the whole screen, named by
 * where it leads ("Continue to Quillory").
 */
const KEPT: { id: string; html: RegExp }[] = [
  { id: 'label-content-name-mismatch', html: /aria-label="(Pause|Enable) / },
  { id: 'label-content-name-mismatch', html: /aria-pressed="(true|false)"[^>]*aria-label=/ },
  { id: 'label-content-name-mismatch', html: /aria-label="Continue to Quillory"/ },
];

const DIALOG = '[role="dialog"], [role="alertdialog"]';
const MENU = '[role="menu"]';

/** A state to check: how to reach it, and the popup to check alone when it is one. */
type Step = [name: string, reach: (window: FakeWindow) => Promise<unknown>, within?: string];

async function walk(window: FakeWindow, steps: Step[]): Promise<Record<string, Violation[]>> {
  const found: Record<string, Violation[]> = {};
  for (const [name, reach, within] of steps) {
    await reach(window);
    await settle(window.page);
    const violations = (await axeViolations(window.page, within))
      .map((v) => ({ ...v, targets: v.targets.filter((t) => !KEPT.some((k) => k.id === v.id && k.html.test(t.html))) }))
      .filter((v) => v.targets.length > 0);
    if (violations.length > 0) found[name] = violations;
  }
  return found;
}

/** Entrance animations end before axe looks (it reads colours and visibility). */
const settle = (page: Page) =>
  page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );

const text = (window: FakeWindow, value: string | RegExp) => window.page.getByText(value).first().waitFor();
const button = (window: FakeWindow, name: string | RegExp) => window.page.getByRole('button', { name });
const settingsTab = (window: FakeWindow, label: string) => window.page.getByRole('tab', { name: new RegExp(`^${label} —`) });

/** A fresh signed-in dashboard on Home, walked through `steps`: axe finds nothing in any of them. */
async function sweepDashboard(steps: Step[]) {
  const window = await fx.dashboard();
  try {
    expect(await walk(window, steps)).toEqual({});
  } finally {
    await close(window);
  }
}

/** A dashboard opened with `storage` (and its own answers), walked once loaded: axe finds nothing. */
async function sweepOpened(storage: Record<string, string>, steps: Step[], answers: Record<string, unknown> = {}) {
  const window = dashboardSide(await openWindow(fx.browser!, 'dashboard', { storage }));
  for (const [cmd, answer] of Object.entries(answers)) window.on(cmd, answer);
  try {
    await load(window, fx.url());
    expect(await walk(window, steps)).toEqual({});
  } finally {
    await close(window);
  }
}

/** Past onboarding and this version's release notes, as fx.dashboard() opens it. */
const PAST_ONBOARDING_AND_NOTES = { quillory_onboarding_complete: 'true', quillory_whats_new_last_acknowledged: '4.1.21' };

const SETTINGS_SECTIONS = ['General', 'Voice', 'Widget', 'Account', 'About'] as const;

const openSettings = async (window: FakeWindow, section: (typeof SETTINGS_SECTIONS)[number]) => {
  await nav(window, 'Settings').click();
  await settingsTab(window, section).click();
  await settingsTab(window, section).and(window.page.locator('[aria-selected="true"]')).waitFor();
};

// One test per page or dialog group, each in a window of its own: a sweep
// of the whole dashboard in one test came close to its time-out when two
// suites shared two busy cores.
describe('the dashboard', () => {
  it('Home, the account menu and the share dialog', () =>
    sweepDashboard([
      ['Home', (window) => text(window, 'I like the cat.')],
      ['the account menu', async (window) => {
        await button(window, 'Account').click();
        await window.page.getByRole('menu').waitFor();
      }, MENU],
      ['the share dialog', async (window) => {
        await window.page.keyboard.press('Escape');
        await button(window, 'Share stats').click();
        await window.page.getByRole('dialog', { name: 'Share your stats' }).getByText('12,480').waitFor();
      }, DIALOG],
    ]));

  it('History with a dictation open for correction, its menu and the clear-history confirmation', () =>
    sweepDashboard([
      ['History with a dictation open for correction', async (window) => {
        await nav(window, 'History').click();
        await button(window, 'Correct dictation').first().click();
        await window.page.getByRole('checkbox', { name: /Remember this correction/ }).check();
      }],
      ['the history menu', async (window) => {
        await button(window, 'More actions').click();
        await window.page.getByRole('menuitem', { name: 'Clear history' }).waitFor();
      }, MENU],
      ['the clear-history confirmation', async (window) => {
        await window.page.getByRole('menuitem', { name: 'Clear history' }).click();
        await window.page.getByRole('dialog', { name: 'Clear all history?' }).waitFor();
      }, DIALOG],
    ]));

  it('the dictionary words with the editor and the corrections with the tester', () =>
    sweepDashboard([
      ['the dictionary words with the editor', async (window) => {
        await nav(window, 'Dictionary').click();
        await window.page.getByRole('button', { name: /^Kubernetes/ }).click();
        await window.page.getByRole('heading', { name: 'Edit word' }).waitFor();
      }],
      ['the dictionary corrections with the tester', async (window) => {
        await window.page.getByRole('tab', { name: 'Corrections' }).click();
        await button(window, 'Test saved dictionary').click();
        await window.page.getByRole('textbox', { name: 'Test language code' }).waitFor();
      }],
    ]));

  it('the dictionary review, trash and tools', () =>
    sweepDashboard([
      ['the dictionary review', async (window) => {
        await nav(window, 'Dictionary').click();
        await window.page.getByRole('tab', { name: /^Review/ }).click();
        await text(window, 'Imported rules need your review');
      }],
      ['the dictionary trash', async (window) => {
        await button(window, /^Deleted/).click();
        await text(window, 'Deleted items');
      }],
      ['the dictionary tools', async (window) => {
        await button(window, 'Dictionary preferences and tools').click();
        await window.page.getByRole('button', { name: /Export/ }).first().waitFor();
      }],
    ]));

  it('Shortcuts', () =>
    sweepDashboard([
      ['Shortcuts', async (window) => {
        await nav(window, 'Shortcuts').click();
        await window.page.getByTestId('ptt-status').waitFor();
      }],
    ]));

  it.each(SETTINGS_SECTIONS)('Settings, %s', (section) =>
    sweepDashboard([[`Settings, ${section}`, (window) => openSettings(window, section)]]));

  it('the update dialog', () =>
    sweepOpened(
      PAST_ONBOARDING_AND_NOTES,
      [['the update dialog', async (window) => {
        await openSettings(window, 'About');
        // The page's own background check, a few seconds after it shows,
        // found nothing; only the user's check is offered the update, so
        // the dialog never opens before the button is pressed.
        await window.waitForCall('plugin:updater|check');
        window.on('plugin:updater|check', { rid: 7, version: '4.2.0', date: null, body: null });
        window.on('plugin:resources|close', null);
        await button(window, 'Check for updates').click();
        await window.page.getByRole('dialog', { name: 'Update Available' }).waitFor();
      }, DIALOG]],
      { 'plugin:updater|check': null },
    ));

  it('the first-run overlay', () =>
    sweepOpened({}, [
      ['onboarding, how it works', (window) => window.page.getByRole('heading', { name: 'Hold a key. Speak. Release.' }).waitFor(), DIALOG],
      ['onboarding, the shortcut', async (window) => {
        await button(window, 'Continue').click();
        await text(window, 'Try it');
      }, DIALOG],
    ]));

  it('the release notes', () =>
    sweepOpened({ quillory_onboarding_complete: 'true', quillory_whats_new_last_acknowledged: '4.1.19' }, [
      ["what's new", (window) => window.page.getByTestId('whats-new').getByText('v4.1.21').waitFor(), DIALOG],
    ]));

  it('the session-expired overlay', () =>
    sweepDashboard([
      ['session expired', async (window) => {
        await window.emit('auth-state-changed', auth({ sessionGeneration: 2, stateRevision: 1, status: 'session_expired', isAuthenticated: false, error: null }));
        await window.page.getByRole('dialog', { name: 'Session expired' }).waitFor();
      }, DIALOG],
    ]));

  it('the update-required overlay', () =>
    sweepOpened(
      PAST_ONBOARDING_AND_NOTES,
      [['update required', (window) => window.page.getByRole('alertdialog', { name: 'Update required' }).waitFor(), DIALOG]],
      { get_app_update_state: { required: true, minVersion: '4.3.0', currentVersion: '4.1.21' } },
    ));
});

describe('the screens before the dashboard', () => {
  it.each([
    ['sign-in', {}, 'Sign in with browser'],
    ['model setup', { setupComplete: false }, 'Pick your model.'],
    ['the account store starting', { initAuth: 'pending' }, 'Signing you back in'],
  ] as const)('%s', async (name, setup: { setupComplete?: boolean; initAuth?: string }, shown) => {
    const window = dashboardSide(await openWindow(fx.browser!, 'dashboard'));
    if (name === 'sign-in') {
      window.on('check_session', signedOut());
      window.on('get_auth_state', signedOut());
    }
    if (setup.setupComplete === false) window.on('get_transcription_snapshot', transcription({ setupComplete: false }));
    if (setup.initAuth === 'pending') window.on('init_auth', () => new Promise(() => undefined));
    await load(window, fx.url());
    expect(await walk(window, [[name, () => text(window, shown)]])).toEqual({});
    await close(window);
  });

  it('a sign-in in progress, a failed one, and the greeting after it', async () => {
    const window = dashboardSide(await openWindow(fx.browser!, 'dashboard'));
    window.on('check_session', signedOut());
    window.on('get_auth_state', signedOut());
    window.on('start_web_login', 'https://quillory.tandrel.com/auth/desktop?state=s');
    window.on('plugin:shell|open', null);
    await load(window, fx.url());
    const found = await walk(window, [
      ['sign-in in progress', async () => {
        await button(window, /Sign in with browser/).click();
        await text(window, 'Finish in your');
      }],
      ['sign-in failed', async () => {
        await window.emit('auth-state-changed', signedOut({ sessionGeneration: 1, stateRevision: 3, status: 'error', error: 'The sign-in code has expired' }));
        await text(window, 'Something went');
      }],
      ['the greeting', async () => {
        await window.emit('auth-state-changed', auth({ sessionGeneration: 2, stateRevision: 1 }));
        await text(window, 'Welcome back');
      }],
    ]);
    expect(found).toEqual({});
    await close(window);
  });

  it('the crash screen', async () => {
    const window = dashboardSide(
      await openWindow(fx.browser!, 'dashboard', {
        // The page reloaded itself once already, so the failed chunk goes straight to the crash screen.
        session: { 'quillory:splash-played': '1', 'ql-chunk-load-reloaded': '1' },
        beforeLoad: (page) => page.route(/DashboardApp-[\w-]+\.js/, (route) => route.abort()),
      }),
    );
    await load(window, fx.url());
    expect(await walk(window, [['crash screen', () => text(window, 'Quillory could not load part of the UI.')]])).toEqual({});
    await close(window);
  });
});

describe('the pill', () => {
  it('idle, recording, done with its quick actions, a result and a notice', async () => {
    const window = pillSide(await openWindow(fx.browser!, 'main', { viewport: { width: 360, height: 320 } }));
    window.on('start_recording', null);
    window.on('stop_recording', null);
    window.on('transcribe_and_inject', { finalText: 'Shipped.' });
    window.on('polish_last_transcription', { text: 'Shipped, polished.' });
    await load(window, fx.url());
    const pill = window.page.locator('.widget-pill');
    const found = await walk(window, [
      ['idle', () => window.page.locator('[data-pill="idle"]').waitFor()],
      ['listening', async () => {
        await pill.click();
        await window.page.locator('[data-pill="listening"]').waitFor();
      }],
      ['quick actions', async () => {
        await pill.click();
        await window.page.getByRole('toolbar', { name: 'Quick actions' }).getByRole('button', { name: /Polish/ }).waitFor();
      }],
      ['a quick-action result', async () => {
        await window.page.getByRole('toolbar', { name: 'Quick actions' }).getByRole('button', { name: /Polish/ }).click();
        await window.page.getByRole('dialog', { name: 'Polished result' }).waitFor();
      }],
      ['a notice', async () => {
        await window.emit('audio-device-died', null);
        await window.page.getByRole('alert').waitFor();
      }],
    ]);
    expect(found).toEqual({});
    await close(window);
  });
});

