import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { ConfirmDialog, EmptyState } from './blocks';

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
});

function renderDialog(log: string[], description?: string) {
  return act(async () =>
    root.render(
      createElement(ConfirmDialog, {
        open: true,
        onOpenChange: (open: boolean) => log.push(`open:${open}`),
        title: 'Clear all history?',
        description,
        confirmLabel: 'Clear All',
        onConfirm: () => log.push('confirm'),
        onCancel: () => log.push('cancel'),
      }),
    ),
  );
}

const button = (name: string) => [...document.querySelectorAll('button')].find((b) => b.textContent === name)!;

it('a confirm dialog without a description still tells assistive technology what to do', async () => {
  await renderDialog([]);
  const dialog = document.querySelector('[role="dialog"], [role="alertdialog"]')!;
  const described = document.getElementById(dialog.getAttribute('aria-describedby')!);
  expect(described?.textContent).toBe('Confirm this action to continue.');
  expect(button('Cancel')).toBeDefined();
  expect(document.querySelector('button .sr-only')).toBeNull(); // no close button
});

it.each([
  ['Clear All', ['confirm', 'open:false']],
  ['Cancel', ['cancel', 'open:false']],
])('%s runs its callback before reporting the dialog closed', async (name, expected) => {
  const log: string[] = [];
  await renderDialog(log, 'This will permanently delete all transcription records.');
  await act(async () => button(name).click());
  expect(log).toEqual(expected);
});

it('Escape closes the dialog without running either callback', async () => {
  const log: string[] = [];
  await renderDialog(log);
  await act(async () => {
    document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  });
  expect(log).toEqual(['open:false']);
});

it('an empty state with only a title draws just the title', async () => {
  await act(async () => root.render(createElement(EmptyState, { title: 'Nothing shipped yet' })));
  expect(container.textContent).toBe('Nothing shipped yet');
  expect(container.querySelectorAll('svg, button')).toHaveLength(0);
});
