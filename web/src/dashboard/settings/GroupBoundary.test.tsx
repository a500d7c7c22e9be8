import { act, createElement, Fragment } from 'react';
import { afterEach, expect, it, vi } from 'vitest';
import { testRoot } from '../../testing/testRoot';
import { GroupBoundary } from './GroupBoundary';

const view = testRoot();
afterEach(() => vi.restoreAllMocks());

it('a group that fails to draw costs that group alone, and draws again on request', async () => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  let unreadable = true;
  function Microphones() {
    if (unreadable) throw new TypeError("Cannot read properties of undefined (reading 'map')");
    return createElement('p', null, 'USB Mic');
  }
  await view.render(
    createElement(
      Fragment,
      null,
      createElement(GroupBoundary, { name: 'Transcription', children: createElement('p', null, 'Parakeet V3') }),
      createElement(GroupBoundary, { name: 'Microphone', children: createElement(Microphones) }),
    ),
  );
  const container = view.container;
  expect(container.textContent).toContain('Parakeet V3');
  expect(container.textContent).toContain('Microphone settings could not be shown');
  expect(container.textContent).not.toContain('USB Mic');

  unreadable = false;
  const retry = [...container.querySelectorAll('button')].find((b) => b.textContent === 'Try again')!;
  await act(async () => retry.click());
  expect(container.textContent).toContain('USB Mic');
  expect(container.textContent).not.toContain('could not be shown');
});
