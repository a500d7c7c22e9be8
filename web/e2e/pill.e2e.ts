import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, load, openWindow, servePage, type FakeWindow } from './harness';
import { pillSide } from './nativeSide';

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

/** A pending native answer the test settles. */
function deferred() {
  let resolve: (value: unknown) => void = () => undefined;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

async function pillWindow(options: { signedIn?: boolean; locked?: boolean } = {}): Promise<FakeWindow> {
  const window = pillSide(await openWindow(browser, 'main', { viewport: { width: 360, height: 240 } }), options);
  await load(window, server.url);
  await window.page.locator('[data-pill="idle"]').waitFor();
  await window.waitForCall('set_widget_cursor_zones');
  return window;
}

const pill = (window: FakeWindow) => window.page.locator('.widget-pill');
const phase = (window: FakeWindow) => pill(window).getAttribute('data-pill');
const close = (window: FakeWindow) => window.page.context().close();

describe('the pill', () => {
  it('goes through listening with its meter, processing and done, sized to its content', async () => {
    const window = await pillWindow();
    window.on('start_recording', null);
    window.on('stop_recording', null);
    const transcribed = deferred();
    window.on('transcribe_and_inject', () => transcribed.promise);
    await window.shot('pill-idle');
    const sizes = window.callsOf('resize_widget_to_content');
    expect(sizes.at(-1)).toMatchObject({ bottomInset: 32 });

    await window.emit('push-to-talk-start', { sessionId: 's1' });
    expect(await window.waitForCall('start_recording')).toEqual({ sessionId: 's1' });
    await expect.poll(() => phase(window)).toBe('listening');
    await window.emit('audio-levels', { levels: [0.1, 0.4, 0.8, 1, 0.7, 0.3, 0.1] });
    await window.emit('audio-levels', { levels: [0.1, 0.4] }); // malformed: ignored
    await window.shot('pill-listening');
    await window.emit('push-to-talk-stop', { sessionId: 's1' });
    await window.waitForCall('transcribe_and_inject');
    await expect.poll(() => phase(window)).toBe('processing');
    await window.shot('pill-processing');
    transcribed.resolve({ finalText: 'Hello there.' });
    await window.page.getByRole('img', { name: 'Inserted' }).waitFor();
    await window.shot('pill-done');
    await window.page.getByRole('toolbar', { name: 'Quick actions' }).getByRole('button', { name: 'Polish' }).waitFor({ state: 'visible' });
    await expect.poll(() => window.page.getByRole('button', { name: 'Polish' }).evaluate((b) => getComputedStyle(b).opacity)).toBe('1');
    await window.shot('pill-quick-actions');
    await close(window);
  });

  it('while signed out shows "Sign in", starts nothing, and its click opens the dashboard', async () => {
    const window = await pillWindow({ signedIn: false });
    await window.page.getByText('Sign in').waitFor();
    await window.shot('pill-unavailable');
    await pill(window).click();
    await window.waitForCall('show_dashboard');
    await window.emit('push-to-talk-start', { sessionId: 's9' });
    expect(await window.waitForCall('cancel_recording_session')).toEqual({ sessionId: 's9' });
    expect(window.callsOf('start_recording')).toEqual([]);
    await close(window);
  });

  it('shows one notice at a time, an error staying over a later info until dismissed', async () => {
    const window = await pillWindow();
    await window.emit('audio-device-died', null);
    await window.page.getByRole('alert').getByText('Your microphone stopped responding. Reconnect it, or restart Quillory to recover.').waitFor();
    await window.emit('injection-notice', {});
    await window.waitForCall('reveal_widget_for_notification');
    await expect(window.page.getByText('Copied to clipboard — press Ctrl+V to paste').count()).resolves.toBe(0);
    await window.shot('pill-notice-error');
    await window.page.getByRole('button', { name: 'Dismiss notification' }).click();
    await window.page.getByRole('alert').waitFor({ state: 'detached' });
    await window.emit('transcription-empty-streak', { mode: 'local', model: 'parakeet-unified-en' });
    await window.page.getByText('No speech detected — for non-English, switch to Cloud mode or a multilingual model in Settings').waitFor();
    await window.shot('pill-notice-info');
    await close(window);
  });
});

describe('quick actions', () => {
  it('open 700 ms after a delivered take, stay while the pointer rests on them past 6 s, and close 150 ms after it leaves', async () => {
    const window = await pillWindow();
    window.on('start_recording', null);
    window.on('stop_recording', null);
    window.on('transcribe_and_inject', { finalText: 'Done.' });
    await window.page.clock.install({ time: 1_000_000 });
    await window.page.clock.pauseAt(1_001_000);
    await window.emit('toggle-recording-start', { sessionId: 't1' });
    await window.waitForCall('start_recording');
    await window.emit('toggle-recording-stop', { sessionId: 't1' });
    await window.waitForCall('transcribe_and_inject');
    await window.page.getByRole('img', { name: 'Inserted' }).waitFor();
    const toolbar = window.page.locator('[role="toolbar"][aria-label="Quick actions"]');
    await window.page.clock.runFor(699);
    await expect(toolbar.getAttribute('aria-hidden')).resolves.toBe('true');
    await window.page.clock.runFor(1);
    await expect.poll(() => toolbar.getAttribute('aria-hidden')).toBe('false');
    const polish = window.page.getByRole('button', { name: 'Polish' });
    const box = (await polish.boundingBox())!;
    await window.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await window.page.clock.runFor(7000);
    await expect(toolbar.getAttribute('aria-hidden')).resolves.toBe('false');
    await window.page.mouse.move(5, 5);
    await window.page.clock.runFor(149);
    await expect(toolbar.getAttribute('aria-hidden')).resolves.toBe('false');
    await window.page.clock.runFor(1);
    await expect.poll(() => toolbar.getAttribute('aria-hidden')).toBe('true');
    await close(window);
  });
});

describe('the hidden toolbar', () => {
  it('offers no button and no tooltip where its buttons would be', async () => {
    const window = await pillWindow();
    const correct = window.page.locator('[role="toolbar"] button', { hasText: 'Correct' });
    const box = (await correct.boundingBox())!;
    await window.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const under = await window.page.evaluate(([x, y]) => {
      const hit = document.elementFromPoint(x, y);
      return { button: Boolean(hit?.closest('button')), title: hit?.closest('[title]')?.getAttribute('title') ?? null };
    }, [box.x + box.width / 2, box.y + box.height / 2]);
    expect(under).toEqual({ button: false, title: null });
    expect(await correct.getAttribute('title')).toBeNull();
    await close(window);
  });
});

describe('pointer drags', () => {
  async function press(window: FakeWindow, dx: number) {
    const box = (await pill(window).boundingBox())!;
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await window.page.mouse.move(x, y);
    await window.page.mouse.down();
    await window.page.mouse.move(x + dx, y, { steps: 2 });
    await window.page.mouse.up();
  }

  it('3 px is a click that starts a take; 4 px drags the window and saves its place, and the next click is swallowed', async () => {
    const window = await pillWindow();
    window.on('start_recording', null);
    await press(window, 3);
    expect(await window.waitForCall('start_recording')).toMatchObject({ sessionId: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    expect(window.callsOf('plugin:window|start_dragging')).toEqual([]);
    await expect.poll(() => phase(window)).toBe('listening');
    await window.page.getByRole('button', { name: 'Cancel recording and discard' }).click();
    await window.waitForCall('cancel_recording_session');
    await expect.poll(() => phase(window)).toBe('idle');

    await press(window, 6);
    await window.waitForCall('save_widget_position');
    await window.waitForCall('set_widget_dragging', 2);
    expect(window.callsOf('set_widget_dragging')).toEqual([{ dragging: true }, { dragging: false }]);
    expect(window.callsOf('plugin:window|start_dragging')).toHaveLength(1);
    await pill(window).click();
    expect(window.callsOf('start_recording')).toHaveLength(1);
    await close(window);
  });

  it('a locked pill never drags', async () => {
    const window = await pillWindow({ locked: true });
    await expect.poll(() => pill(window).getAttribute('class')).toContain('widget-pill-locked');
    await press(window, 12);
    await press(window, 3);
    await window.barrier();
    expect(window.callsOf('plugin:window|start_dragging')).toEqual([]);
    expect(window.callsOf('set_widget_dragging')).toEqual([]);
    await close(window);
  });
});
