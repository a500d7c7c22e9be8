import { describe, expect, it } from 'vitest';
import { windowLabel } from './window';

describe('windowLabel', () => {
  it.each([
    ['?window=main', 'main'],
    ['?window=dashboard', 'dashboard'],
    ['', 'dashboard'],
    ['?window=other', 'dashboard'],
  ])('%s -> %s', (search, expected) => {
    expect(windowLabel({ search })).toBe(expected);
  });
});

describe('windowLabel with the label the shell injects', () => {
  it.each([
    ['main', '?window=dashboard', 'main'],
    ['dashboard', '?window=main', 'dashboard'],
  ])('%s wins over the query %s', (injected, search, expected) => {
    expect(windowLabel({ search }, injected)).toBe(expected);
  });
});
