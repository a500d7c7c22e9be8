import { act, createElement, Fragment } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { GroupBoundary } from './GroupBoundary';

let root: Root;
let container: HTMLElement;

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});
afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  vi.restoreAllMocks();
});

it('a group that fails to draw costs that group alone, and draws again on request', async () => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  let unreadable = true;
  function Microphones() {
    if (unreadable) throw new TypeError("Cannot read properties of undefined (reading 'map')");
    return createElement('p', null, 'USB Mic');
  }
  await act(async () =>
    root.render(
      createElement(
        Fragment,
        null,
        createElement(GroupBoundary, { name: 'Transcription', children: createElement('p', null, 'Parakeet V3') }),
        createElement(GroupBoundary, { name: 'Microphone', children: createElement(Microphones) }),
      ),
    ),
  );
  expect(container.textContent).toContain('Parakeet V3');
  expect(container.textContent).toContain('Microphone settings could not be shown');
  expect(container.textContent).not.toContain('USB Mic');

  unreadable = false;
  const retry = [...container.querySelectorAll('button')].find((b) => b.textContent === 'Try again')!;
  await act(async () => retry.click());
  expect(container.textContent).toContain('USB Mic');
  expect(container.textContent).not.toContain('could not be shown');
});
