import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { flush, installFakeNative, NativeFailure, type FakeNative } from '../../testing/fakeNative';
import { notificationStore } from '../../stores/notifications';
import { useUpdater, type Updater } from './useUpdater';

let native: FakeNative;
let root: Root;
let updater: Updater;

function Probe() {
  updater = useUpdater();
  return null;
}

beforeEach(async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  native = installFakeNative();
  native.on('plugin:app|bundle_type', 'appimage');
  native.on('plugin:app|version', '4.1.21');
  native.on('plugin:resources|close', null);
  native.on('capture_analytics', null);
  native.on('relaunch_app', null);
  root = createRoot(document.createElement('div'));
  await act(async () => root.render(createElement(Probe)));
  await act(async () => flush());
});
afterEach(() => {
  act(() => root.unmount());
  native.uninstall();
  vi.restoreAllMocks();
});

it('two checks started together make one request', async () => {
  let release!: (value: unknown) => void;
  native.on('plugin:updater|check', () => new Promise((resolve) => (release = resolve)));
  await act(async () => {
    const first = updater.checkForUpdates(true);
    const second = updater.checkForUpdates(true);
    await flush();
    release({ rid: 1, version: '4.2.0', date: null, body: null });
    await Promise.all([first, second]);
  });
  expect(native.callsOf('plugin:updater|check')).toHaveLength(1);
  expect(updater.updateAvailable).toBe(true);
  expect(updater.updateVersion).toBe('4.2.0');
});

it('a download without a size shows −1 until it finishes, then relaunches', async () => {
  native.on('plugin:updater|check', { rid: 3, version: '4.2.0', date: null, body: null });
  const seen: (number | null)[] = [];
  let finish!: () => void;
  native.on('plugin:updater|download_and_install', async (args: Record<string, unknown>) => {
    native.emit('updater-progress', { channel: args.channel, event: 'Started', data: {} });
    native.emit('updater-progress', { channel: args.channel, event: 'Progress', data: { chunkLength: 4096 } });
    await new Promise<void>((resolve) => (finish = resolve));
    native.emit('updater-progress', { channel: args.channel, event: 'Finished' });
    return null;
  });
  await act(async () => updater.checkForUpdates(true));
  let install!: Promise<void>;
  await act(async () => {
    install = updater.confirmUpdate();
    await flush();
  });
  seen.push(updater.downloadProgress);
  expect(updater.isDownloading).toBe(true);
  expect(updater.updateAvailable).toBe(false);
  await act(async () => {
    finish();
    await install;
  });
  seen.push(updater.downloadProgress);
  expect(seen).toEqual([-1, 100]);
  expect(native.callsOf('relaunch_app')).toHaveLength(1);
});

it('a cross-device install failure gets the sticky message; others "Update failed: …"', async () => {
  const add = vi.spyOn(notificationStore, 'addNotification');
  native.on('plugin:updater|check', { rid: 5, version: '4.2.0', date: null, body: null });
  for (const [error, text, duration] of [
    ['rename: Invalid cross-device link (os error 18)', /^Quillory can't update from this location/, 0],
    ['package is larger than announced', /^Update failed: package is larger than announced$/, undefined],
  ] as const) {
    native.on('plugin:updater|download_and_install', new NativeFailure(error));
    await act(async () => updater.checkForUpdates(true));
    await act(async () => updater.confirmUpdate());
    const [, message, shownFor] = add.mock.calls.at(-1)!;
    expect(message).toMatch(text);
    expect(shownFor).toBe(duration);
    expect(updater.isDownloading).toBe(false);
    expect(updater.downloadProgress).toBeNull();
  }
  expect(native.callsOf('relaunch_app')).toHaveLength(0);
});
