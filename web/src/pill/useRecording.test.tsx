import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { flush, installFakeNative, type FakeNative } from '../testing/fakeNative';
import { useRecording } from './useRecording';

let native: FakeNative;
let root: Root;
let container: HTMLElement;
let seen: { state: string } = { state: '' };

function Pill({ locked }: { locked: boolean }) {
  const recording = useRecording(locked, () => undefined);
  seen = recording;
  return null;
}

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  native = installFakeNative();
  native.on('start_recording', null);
  native.on('cancel_recording_session', null);
  container = document.createElement('div');
  root = createRoot(container);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  native.uninstall();
  vi.restoreAllMocks();
});

async function mountAndStart(locked = false) {
  await act(async () => root.render(createElement(Pill, { locked })));
  await act(async () => flush());
  await act(async () => native.emit('push-to-talk-start', { sessionId: 's1' }));
  await act(async () => flush());
  expect(seen.state).toBe('listening');
}

it.each([
  ['the pill page goes away', async () => act(async () => root.unmount())],
  ['the pill becomes unavailable', async () => act(async () => root.render(createElement(Pill, { locked: true })))],
])('a take is cancelled when %s', async (_what, act2) => {
  await mountAndStart();
  await act2();
  await act(async () => flush());
  expect(native.callsOf('cancel_recording_session')).toEqual([{ sessionId: 's1' }]);
  expect(native.callsOf('stop_recording')).toEqual([]);
});

it('an event after unmounting starts nothing and its listeners are gone', async () => {
  await act(async () => root.render(createElement(Pill, { locked: false })));
  await act(async () => flush());
  expect(native.listening('push-to-talk-start')).toBe(1);
  await act(async () => root.unmount());
  await act(async () => flush());
  expect(native.listening('push-to-talk-start')).toBe(0);
  native.emit('push-to-talk-start', { sessionId: 's2' });
  await flush();
  expect(native.callsOf('start_recording')).toEqual([]);
});
