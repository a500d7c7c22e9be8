import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cn } from '../ui/cn';
import { MAX_NOTIFICATIONS, notificationStore } from '../stores/notifications';
import { applyTheme, resolveStoredTheme } from './themes';

describe('resolveStoredTheme', () => {
  it.each([
    ['black', true, 'black'],
    ['light', true, 'light'],
    ['dracula', false, 'black'],
    ['neon-tokyo', false, 'black'],
    ['rose', true, 'light'],
    ['system', true, 'black'],
    ['system', false, 'light'],
    ['blue', true, 'black'],
    [null, false, 'black'],
  ] as const)('%s (desktop dark: %s) -> %s', (stored, dark, theme) => {
    expect(resolveStoredTheme(stored, 'black', () => dark)).toBe(theme);
  });
});

it('applyTheme writes the mode class, data-theme, colour scheme and the palette', () => {
  const root = document.createElement('html');
  root.classList.add('dark');
  applyTheme('light', root);
  expect([...root.classList]).toEqual(['light']);
  expect(root.dataset.theme).toBe('light');
  expect(root.style.colorScheme).toBe('light');
  expect(root.style.getPropertyValue('--brand')).toBe('#1D4ED8');
  expect(root.style.getPropertyValue('--primary')).toBe('224 76% 48%');
});

it('cn joins values and lets the last of a conflicting group win, the page text sizes included', () => {
  expect(cn('px-2', { 'px-4': true, hidden: false }, ['text-body', null], 'text-caption')).toBe('px-4 text-caption');
  expect(cn('text-hero text-danger', 'text-row-title')).toBe('text-danger text-row-title');
});

describe('notificationStore', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    for (const n of notificationStore.getSnapshot()) notificationStore.removeNotification(n.id);
    vi.useRealTimers();
  });

  it('keeps the newest 50 and removes each after its duration unless that is 0', () => {
    const sticky = notificationStore.addNotification('error', 'sticky', 0);
    for (let i = 1; i <= MAX_NOTIFICATIONS; i++) notificationStore.addNotification('info', `n${i}`, 1000 * i);
    const shown = notificationStore.getSnapshot();
    expect(shown).toHaveLength(50);
    expect(shown[0].message).toBe('n1');
    expect(shown.some((n) => n.id === sticky)).toBe(false);
    expect(shown[0].id).toMatch(/^notif-\d+-\d+$/);
    vi.advanceTimersByTime(1000);
    expect(notificationStore.getSnapshot()[0].message).toBe('n2');
    const kept = notificationStore.addNotification('warning', 'kept', 0);
    vi.advanceTimersByTime(1_000_000);
    expect(notificationStore.getSnapshot().map((n) => n.id)).toEqual([kept]);
  });
});
