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
