import { act, createElement } from 'react';
import { expect, it } from 'vitest';
import { testRoot } from '../testing/testRoot';
import { ConfirmDialog, EmptyState } from './blocks';

const view = testRoot();

function renderDialog(log: string[], description?: string) {
  return view.render(
    createElement(ConfirmDialog, {
      open: true,
      onOpenChange: (open: boolean) => log.push(`open:${open}`),
      title: 'Clear all history?',
      description,
      confirmLabel: 'Clear All',
      onConfirm: () => log.push('confirm'),
      onCancel: () => log.push('cancel'),
    }),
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
  await view.render(createElement(EmptyState, { title: 'Nothing shipped yet' }));
  expect(view.container.textContent).toBe('Nothing shipped yet');
  expect(view.container.querySelectorAll('svg, button')).toHaveLength(0);
});
