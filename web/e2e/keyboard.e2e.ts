/**
 * The dashboard with the keyboard alone: Tab reaches every control of
 * every page and each shows where the focus is; dialogs and overlays keep
 * the focus inside them, and closing a dialog with Escape hands the focus
 * back to the control that opened it.
 */
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { auth, historyRecord, signedOut } from '../src/testing/records';
import { load, openWindow, type FakeWindow } from './harness';
import { browserFixture, close, dashboardSide, nav } from './nativeSide';

const fx = browserFixture();
beforeAll(() => fx.start());
afterAll(() => fx.stop());

interface Stop {
  name: string;
  /** What the element looks like with the focus and without it; equal means nobody sees the focus. */
  focused: string;
  rest: string | null;
  shown: boolean;
  /** The outline animates in (from the text colour) instead of showing at once. */
  fades: boolean;
}

/**
 * Tabs until the focus comes round to a control it has been on, recording
 * every stop (past the page's end Tab goes on from its top). Answers the
 * stops, and the controls a user could reach that Tab never did.
 */
async function tabThrough(page: Page): Promise<{ stops: Stop[]; missed: string[] }> {
  await page.mouse.move(0, 0);
  await page.evaluate(() => {
    (document.activeElement as HTMLElement | null)?.blur();
    const walk = { stops: [] as { el: Element; focused: string; rest: string | null; name: string; shown: boolean; fades: boolean }[] };
    (window as unknown as { __walk: typeof walk }).__walk = walk;
  });
  let outside = 0;
  for (let i = 0; i < 300 && outside < 3; i++) {
    await page.keyboard.press('Tab');
    const again = await page.evaluate(() => {
      const walk = (window as unknown as { __walk: { stops: { el: Element; focused: string; rest: string | null; name: string; shown: boolean; fades: boolean }[] } }).__walk;
      // What is drawn: an outline without a style or a width draws nothing, whatever its colour.
      const look = (el: Element) => {
        const style = getComputedStyle(el);
        const outline = style.outlineStyle === 'none' || parseFloat(style.outlineWidth) === 0 ? 'none' : `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`;
        return [outline, style.boxShadow, style.borderColor, style.backgroundColor].join(' | ');
      };
      const last = walk.stops.at(-1);
      if (last && last.el.isConnected && last.rest === null) last.rest = look(last.el);
      const el = document.activeElement;
      if (!el || el === document.body) return 'outside';
      if (walk.stops.some((s) => s.el === el)) return true;
      const rect = el.getBoundingClientRect();
      const shown =
        el.checkVisibility({ opacityProperty: true, visibilityProperty: true }) &&
        rect.width > 0 &&
        rect.height > 0 &&
        rect.bottom > 0 &&
        rect.right > 0 &&
        rect.top < innerHeight &&
        rect.left < innerWidth;
      const name = `${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 40)}"`;
      const style = getComputedStyle(el);
      const durations = style.transitionDuration.split(',');
      const fades = style.transitionProperty
        .split(',')
        .some((property, i) => parseFloat(durations[i % durations.length]) > 0 && /^\s*(all|outline)/.test(property));
      walk.stops.push({ el, focused: look(el), rest: null, name, shown, fades });
      return false;
    });
    if (again === true) break;
    outside = again === 'outside' ? outside + 1 : 0;
  }
  return page.evaluate(() => {
    const walk = (window as unknown as { __walk: { stops: { el: Element; focused: string; rest: string | null; name: string; shown: boolean; fades: boolean }[] } }).__walk;
    const last = walk.stops.at(-1);
    if (last) {
      (last.el as HTMLElement).blur();
      last.rest = look(last.el);
    }
    function look(el: Element) {
      const style = getComputedStyle(el);
      const outline = style.outlineStyle === 'none' || parseFloat(style.outlineWidth) === 0 ? 'none' : `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`;
      return [outline, style.boxShadow, style.borderColor, style.backgroundColor].join(' | ');
    }
    const reached = new Set(walk.stops.map((s) => s.el));
    const candidates = document.querySelectorAll<HTMLElement>(
      'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])',
    );
    const missed = [...candidates]
      .filter((el) => el.tabIndex >= 0 && !el.closest('[inert], [aria-hidden="true"]') && el.checkVisibility({ opacityProperty: true, visibilityProperty: true }))
      .filter((el) => !reached.has(el))
      .map((el) => `${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 40)}"`);
    return { stops: walk.stops.map(({ name, focused, rest, shown, fades }) => ({ name, focused, rest, shown, fades })), missed };
  });
}

const unseen = (stops: Stop[]) => stops.filter((s) => !s.shown || (s.rest !== null && s.rest === s.focused)).map((s) => s.name);
const fading = (stops: Stop[]) => stops.filter((s) => s.fades).map((s) => s.name);
const settingsTab = (window: FakeWindow, label: string) => window.page.getByRole('tab', { name: new RegExp(`^${label} —`) });

describe('Tab', () => {
  it('reaches every control of every page, and each shows the focus', async () => {
    const window = await fx.dashboard();
    const pages: [string, () => Promise<unknown>][] = [
      ['Home', () => window.page.getByText('I like the cat.').waitFor()],
      ['History', async () => {
        await nav(window, 'History').click();
        await window.page.getByRole('button', { name: 'Correct dictation' }).first().click();
      }],
      ['Dictionary', async () => {
        await nav(window, 'Dictionary').click();
        await window.page.getByTestId('dictionary-row').first().waitFor();
      }],
      ['Shortcuts', async () => {
        await nav(window, 'Shortcuts').click();
        await window.page.getByTestId('ptt-status').waitFor();
      }],
      ...['General', 'Voice', 'Widget', 'Account', 'About'].map((section): [string, () => Promise<unknown>] => [
        `Settings, ${section}`,
        async () => {
          if (section === 'General') await nav(window, 'Settings').click();
          await settingsTab(window, section).click();
          await settingsTab(window, section).and(window.page.locator('[aria-selected="true"]')).waitFor();
        },
      ]),
    ];
    const problems: Record<string, { missed: string[]; unseen: string[]; fading: string[] }> = {};
    for (const [name, reach] of pages) {
      await reach();
      const { stops, missed } = await tabThrough(window.page);
      expect(stops.length, name).toBeGreaterThan(5);
      if (missed.length > 0 || unseen(stops).length > 0 || fading(stops).length > 0) problems[name] = { missed, unseen: unseen(stops), fading: fading(stops) };
    }
    expect(problems).toEqual({});
    await close(window);
  });
});

/** The element that has the focus, by its accessible text. */
const focusName = (page: Page) => page.evaluate(() => (document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? '').trim());
const focusInside = (page: Page, selector: string) => page.evaluate((s) => Boolean(document.activeElement?.closest(s)), selector);
/** The dashboard page the sidebar marks as shown (read from the DOM: a modal layer hides it from the accessibility tree). */
const shownPage = (page: Page) => page.evaluate(() => document.querySelector('nav[aria-label="Sections"] [aria-current="page"]')?.textContent?.trim());

describe('dialogs', () => {
  it('the share dialog and the clear-history confirmation keep Tab inside and give the focus back after Escape', async () => {
    const window = await fx.dashboard();
    const page = window.page;

    await page.getByRole('button', { name: 'Share stats' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'Share your stats' }).getByText('12,480').waitFor();
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      expect(await focusInside(page, '[role="dialog"]')).toBe(true);
    }
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await expect.poll(() => focusName(page)).toBe('Share stats');

    await nav(window, 'History').click();
    await page.getByRole('button', { name: 'More actions' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('menuitem', { name: 'Clear history' }).waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'Clear all history?' }).waitFor();
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      expect(await focusInside(page, '[role="dialog"]')).toBe(true);
    }
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await expect.poll(() => focusName(page)).toBe('More actions');
    expect(window.callsOf('clear_history')).toHaveLength(0);
    await close(window);
  });

  it('What\'s new starts on "Got it", so Enter acknowledges instead of opening the browser', async () => {
    const window = await fx.dashboard({ storage: { quillory_whats_new_last_acknowledged: '4.1.19' } });
    await window.page.getByTestId('whats-new').waitFor();
    await expect.poll(() => focusName(window.page)).toBe('Got it');
    await window.page.keyboard.press('Enter');
    await window.page.getByTestId('whats-new').waitFor({ state: 'detached' });
    expect(window.callsOf('plugin:shell|open')).toHaveLength(0);
    expect(await window.page.evaluate(() => localStorage.getItem('quillory_whats_new_last_acknowledged'))).toBe('4.1.21');
    await close(window);
  });

  it('the dictionary asks before deleting in a dialog that holds the keyboard, and the focus goes back to the page after either answer', async () => {
    const window = await fx.dashboard();
    await nav(window, 'Dictionary').click();
    await window.page.getByRole('checkbox', { name: 'Select Kubernetes' }).check();
    const ask = async () => {
      await window.page.getByRole('button', { name: 'Delete…' }).focus();
      await window.page.keyboard.press('Enter');
      await window.page.getByRole('dialog', { name: /^Delete 1 words and 1 corrections\?/ }).waitFor();
      for (let i = 0; i < 4; i++) {
        await window.page.keyboard.press('Tab');
        expect(await focusInside(window.page, '[role="dialog"]')).toBe(true);
      }
    };
    await ask();
    await window.page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).press('Enter');
    await window.page.getByRole('dialog').waitFor({ state: 'detached' });
    await expect.poll(() => focusName(window.page)).toBe('Delete…');
    await ask();
    await window.page.getByRole('dialog').getByRole('button', { name: 'Delete 2 entries' }).press('Enter');
    await window.page.getByText('Entries deleted').waitFor();
    // The button that asked is gone with the selection: the page's main region has the focus, never nothing.
    await expect.poll(() => window.page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('dashboard-main');
    expect(window.callsOf('vocabulary_mutate')).toHaveLength(1);
    await close(window);
  });

  it('a menu item reached with the keyboard wears the brand outline at once', async () => {
    const window = await fx.dashboard();
    await window.page.getByRole('button', { name: 'Account' }).focus();
    await window.page.keyboard.press('Enter');
    await window.page.getByRole('menu').waitFor();
    await window.page.keyboard.press('ArrowDown');
    await expect.poll(() => window.page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('menuitem');
    const [outline, brand] = await window.page.evaluate(() => [getComputedStyle(document.activeElement!).outline, getComputedStyle(document.documentElement).getPropertyValue('--brand')]);
    expect(outline).toMatch(/solid 1px/);
    expect(outline).toContain(await window.page.evaluate((hex) => {
      const probe = document.createElement('span');
      probe.style.color = hex;
      document.body.append(probe);
      const rgb = getComputedStyle(probe).color;
      probe.remove();
      return rgb;
    }, brand.trim()));
    await window.shot('keyboard-menu-item');
    await close(window);
  });

  it('the account menu gives the focus back to its button after Escape', async () => {
    const window = await fx.dashboard();
    await window.page.getByRole('button', { name: 'Account' }).focus();
    await window.page.keyboard.press('Enter');
    await window.page.getByRole('menu').waitFor();
    await window.page.keyboard.press('Escape');
    await window.page.getByRole('menu').waitFor({ state: 'detached' });
    await expect.poll(() => focusName(window.page)).toBe('Account');
    await close(window);
  });
});

describe('overlays', () => {
  const trapped = async (window: FakeWindow, dialog: string) => {
    const page = window.page;
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press('Tab');
      expect(await focusInside(page, dialog)).toBe(true);
    }
    // Escape does not close a gate; Enter only presses what the gate offers.
    await page.keyboard.press('Escape');
    await page.locator(dialog).waitFor();
  };

  it('the onboarding dialog leaves the focus where it was, yet the first Tab lands inside it and nothing behind it is reached', async () => {
    const window = dashboardSide(await openWindow(fx.browser!, 'dashboard', { storage: { quillory_whats_new_last_acknowledged: '4.1.21' } }));
    await load(window, fx.url());
    const dialog = window.page.getByTestId('onboarding');
    await dialog.getByText('Hold a key. Speak. Release.').first().waitFor();
    expect(await window.page.evaluate(() => document.activeElement === document.body)).toBe(true);
    await window.page.keyboard.press('Tab');
    expect(await focusInside(window.page, '[data-testid="onboarding"]')).toBe(true);
    await window.page.keyboard.press('Shift+Tab');
    await window.page.keyboard.press('Shift+Tab');
    for (let i = 0; i < 10; i++) {
      await window.page.keyboard.press('Tab');
      expect(await focusInside(window.page, '[data-testid="onboarding"]')).toBe(true);
    }
    // From the body, Shift+Tab lands on the dialog's last control.
    await window.page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await window.page.keyboard.press('Shift+Tab');
    expect(await focusName(window.page)).toBe('Continue');
    await window.barrier();
    expect(await shownPage(window.page)).toBe('Home');
    expect(window.callsOf('capture_analytics').filter((a) => (a.input as Record<string, unknown>).event === 'screen_viewed')).toHaveLength(1);
    // Escape completes it; the focus goes to the page, not to nothing.
    await window.page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => window.page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('dashboard-main');
    await close(window);
  });

  it('the update gate holds the keyboard: Tab never reaches the dashboard behind it', async () => {
    const window = dashboardSide(
      await openWindow(fx.browser!, 'dashboard', { storage: { quillory_onboarding_complete: 'true', quillory_whats_new_last_acknowledged: '4.1.21' } }),
    );
    window.on('get_app_update_state', { required: true, minVersion: '4.3.0', currentVersion: '4.1.21' });
    window.on('plugin:shell|open', null);
    await load(window, fx.url());
    await window.page.getByRole('alertdialog', { name: 'Update required' }).waitFor();
    await expect.poll(() => focusInside(window.page, '[role="alertdialog"]')).toBe(true);
    await trapped(window, '[role="alertdialog"]');
    await window.page.keyboard.press('Enter');
    await window.waitForCall('plugin:shell|open');
    expect(await shownPage(window.page)).toBe('Home');
    await close(window);
  });

  it('the session-expired overlay holds the keyboard until the user signs in again; after the greeting the page has it', async () => {
    const window = await fx.dashboard();
    window.on('start_web_login', 'https://quillory.tandrel.com/auth/desktop?state=s');
    window.on('plugin:shell|open', null);
    await window.emit('auth-state-changed', auth({ sessionGeneration: 2, stateRevision: 1, status: 'session_expired', isAuthenticated: false, error: null }));
    await window.page.getByRole('dialog', { name: 'Session expired' }).waitFor();
    await expect.poll(() => focusInside(window.page, '[role="dialog"]')).toBe(true);
    await trapped(window, '[role="dialog"]');
    expect(await shownPage(window.page)).toBe('Home');
    await window.page.getByRole('button', { name: 'Sign in again' }).focus();
    await window.page.keyboard.press('Enter');
    await window.waitForCall('plugin:shell|open');
    await window.emit('auth-state-changed', auth({ sessionGeneration: 3, stateRevision: 0 }));
    // The sign-in the user watched ends in the greeting; Enter goes on to the dashboard, whose page then has the focus.
    await window.page.getByRole('button', { name: 'Continue to Quillory' }).waitFor();
    await window.page.keyboard.press('Enter');
    await window.page.getByText("What you've shipped by voice.").waitFor();
    await expect.poll(() => window.page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('dashboard-main');
    await window.page.keyboard.press('Tab');
    expect(await focusInside(window.page, 'main')).toBe(true);
    await close(window);
  });
});

describe('where the focus goes', () => {
  const isFocused = (target: Locator) => target.evaluate((el) => el === document.activeElement);
  /** Where the focus is, for a failure message: a test id, or the element and its accessible text, or "<body>". */
  const focusedNow = (page: Page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return '<body>';
      return el.getAttribute('data-testid') ?? `${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 40)}"`;
    });
  const expectFocus = async (window: FakeWindow, target: Locator) => {
    await expect.poll(() => isFocused(target), { message: `the focus is on ${await focusedNow(window.page)}` }).toBe(true);
  };
  const main = (window: FakeWindow) => window.page.getByTestId('dashboard-main');

  // Each step, from a control reached with the keyboard, and the control that must have the focus after it.
  const steps: [string, (window: FakeWindow) => Promise<Locator>][] = [
    ['the first visit to Dictionary', async (window) => {
      await nav(window, 'Dictionary').press('Enter');
      await window.page.getByTestId('dictionary-row').first().waitFor();
      return nav(window, 'Dictionary');
    }],
    ['the first visit to Settings', async (window) => {
      await nav(window, 'Settings').press('Enter');
      await window.page.getByRole('switch', { name: 'Recording sounds' }).waitFor();
      return nav(window, 'Settings');
    }],
    ['Home\'s "Engine", whose page goes with it', async (window) => {
      await window.page.getByRole('button', { name: 'Engine', exact: true }).press('Enter');
      await window.page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
      return main(window);
    }],
    ['"Save word" in a new word', async (window) => {
      await nav(window, 'Dictionary').click();
      await window.page.getByTestId('dictionary-row').first().waitFor();
      const add = window.page.getByRole('button', { name: 'Add word' });
      await add.press('Enter');
      const spelling = window.page.getByTestId('entry-editor').getByRole('textbox', { name: 'Preferred spelling' });
      await expectFocus(window, spelling);
      await window.page.keyboard.type('Quillory');
      await window.page.keyboard.press('Enter');
      await window.page.getByTestId('entry-editor').waitFor({ state: 'detached' });
      expect(window.callsOf('vocabulary_mutate')).toHaveLength(1);
      return add;
    }],
    ['"Correct dictation" and then "Save correction"', async (window) => {
      window.on('history_correct', (args: Record<string, unknown>) =>
        historyRecord({ id: 'h1', text: 'I like the cat.', raw_text: 'i like teh cat', word_count: 4, corrected_text: (args.request as { correctedText: string }).correctedText }),
      );
      await nav(window, 'History').click();
      const row = window.page.locator('[data-record="h1"]');
      const pencil = row.getByRole('button', { name: 'Correct dictation' });
      await pencil.press('Enter');
      // The field it opens has the focus, not a control three Tab stops away.
      await expectFocus(window, row.getByRole('textbox', { name: 'My correction' }));
      await window.page.keyboard.press('End');
      await window.page.keyboard.type(' Really.');
      await window.page.keyboard.press('Enter');
      await window.waitForCall('history_correct');
      await row.getByRole('textbox', { name: 'My correction' }).waitFor({ state: 'detached' });
      return pencil;
    }],
    ['starting a shortcut change, and Escape out of it', async (window) => {
      window.on('pause_hotkey_listener', null);
      window.on('resume_hotkey_listener', null);
      await nav(window, 'Shortcuts').click();
      const row = window.page.getByTestId('shortcut-rows').locator('> div').first();
      await row.getByRole('button', { name: 'Change' }).press('Enter');
      await row.getByText('Press keys…').waitFor();
      await expectFocus(window, row.locator('[data-capture]'));
      await window.page.keyboard.press('Escape');
      await window.waitForCall('resume_hotkey_listener');
      return row.getByRole('button', { name: 'Change' });
    }],
    ['closing "Update Available" that "Check for updates" opened', async (window) => {
      // The dashboard's own silent check, 3 s after the package type is known, finds nothing.
      await window.waitForCall('plugin:updater|check');
      // The check takes its time, as it does over the network.
      let answer: (found: unknown) => void = () => undefined;
      window.on('plugin:updater|check', () => new Promise((resolve) => (answer = resolve)));
      await nav(window, 'Settings').click();
      await settingsTab(window, 'About').click();
      const check = window.page.getByRole('button', { name: 'Check for updates' });
      await check.press('Enter');
      await window.page.getByRole('button', { name: 'Checking…' }).waitFor();
      await window.waitForCall('plugin:updater|check', 2);
      answer({ rid: 42, version: '4.2.0', date: '2026-12-17', body: 'Notes' });
      await window.page.getByRole('dialog', { name: 'Update Available' }).waitFor();
      await window.page.keyboard.press('Escape');
      await window.page.getByRole('dialog').waitFor({ state: 'detached' });
      return window.page.getByRole('button', { name: 'Check for updates' });
    }],
  ];

  it.each(steps)('after %s the focus is on the control the step came from, or on the one it opened', async (_step, act) => {
    // An install that updates in place, so About offers "Check for updates".
    const window = await fx.dashboard({}, { 'plugin:app|bundle_type': 'appimage', 'plugin:updater|check': null, 'plugin:resources|close': null });
    const target = await act(window);
    await expectFocus(window, target);
    await close(window);
  });

  it('the greeting after a sign-in takes the focus, and hands it to the page when it goes', async () => {
    const window = dashboardSide(await openWindow(fx.browser!, 'dashboard', { storage: { quillory_onboarding_complete: 'true', quillory_whats_new_last_acknowledged: '4.1.21' } }));
    window.on('check_session', signedOut());
    window.on('get_auth_state', signedOut());
    window.on('start_web_login', 'https://quillory.tandrel.com/auth/desktop?state=s');
    window.on('plugin:shell|open', null);
    await load(window, fx.url());
    await window.page.getByRole('button', { name: /Sign in with browser/ }).press('Enter');
    await window.waitForCall('plugin:shell|open');
    await window.emit('auth-state-changed', auth({ sessionGeneration: 2, stateRevision: 0 }));
    await expectFocus(window, window.page.getByRole('button', { name: 'Continue to Quillory' }));
    await window.page.keyboard.press('Enter');
    await window.page.getByText("What you've shipped by voice.").waitFor();
    await expectFocus(window, main(window));
    await close(window);
  });
});

describe('tab lists', () => {
  const lists: [string, string, () => string, string, string][] = [
    ['Settings sections', 'Settings', () => 'General', 'ArrowDown', 'ArrowUp'],
    ['Dictionary views', 'Dictionary', () => 'Words', 'ArrowRight', 'ArrowLeft'],
  ];

  it.each(lists)('%s: the arrow keys move between the tabs and choose them, Home and End reach the ends, Tab leaves the list', async (label, page, first, next, previous) => {
    const window = await fx.dashboard();
    await nav(window, page).click();
    const list = window.page.getByRole('tablist', { name: label });
    await list.waitFor();
    const tabs = list.getByRole('tab');
    const names = await tabs.evaluateAll((all) => all.map((tab) => (tab.getAttribute('aria-label') ?? tab.textContent ?? '').trim()));
    const chosen = () => list.evaluate((el) => [...el.querySelectorAll('[role="tab"]')].findIndex((tab) => tab.getAttribute('aria-selected') === 'true'));
    const focusedTab = () => list.evaluate((el) => [...el.querySelectorAll('[role="tab"]')].indexOf(document.activeElement!));
    expect(names[0]).toMatch(new RegExp(`^${first()}`));
    // One Tab stop: the chosen tab.
    expect(await tabs.evaluateAll((all) => all.map((tab) => (tab as HTMLElement).tabIndex))).toEqual(names.map((_, i) => (i === 0 ? 0 : -1)));
    await tabs.first().focus();
    const moves: [string, number][] = [
      [next, 1],
      [next, 2],
      [previous, 1],
      ['End', names.length - 1],
      [next, 0],
      [previous, names.length - 1],
      ['Home', 0],
      [previous, names.length - 1],
    ];
    for (const [key, at] of moves) {
      await window.page.keyboard.press(key);
      await expect.poll(chosen, { message: `${key} chooses tab ${at}` }).toBe(at);
      expect(await focusedTab(), `${key} moves the focus with the choice`).toBe(at);
    }
    await window.page.keyboard.press('Tab');
    expect(await focusedTab()).toBe(-1);
    expect(await window.page.evaluate(() => document.activeElement !== document.body)).toBe(true);
    await window.page.keyboard.press('Shift+Tab');
    expect(await focusedTab()).toBe(names.length - 1);
    await close(window);
  });
});
