import { describe, expect, it } from 'vitest';
import { FAILURE_PAUSE_MAX_MS, RefreshBackoff } from './refresh';

describe('RefreshBackoff', () => {
  it('pauses 60 s after the first failed run, doubling up to 30 min, and only in the epoch it was set in', () => {
    const backoff = new RefreshBackoff();
    // Failures one minute apart stay one streak (it starts over only after 5 min).
    const pauses = [0, 1, 2, 3].map((n) => backoff.failed(1, n * 60_000));
    expect(pauses).toEqual([60_000, 120_000, 240_000, 480_000]);
    expect(backoff.isPaused(1, 3 * 60_000 + 479_999)).toBe(true);
    expect(backoff.isPaused(1, 3 * 60_000 + 480_000)).toBe(false);
    expect(backoff.isPaused(2, 3 * 60_000)).toBe(false);
  });

  it('never pauses longer than 30 min', () => {
    const backoff = new RefreshBackoff();
    let pause = 0;
    for (let n = 0; n < 10; n++) pause = backoff.failed(1, n * 1000);
    expect(pause).toBe(FAILURE_PAUSE_MAX_MS);
  });

  it('a run succeeding ends the streak but lets a pause already set run out', () => {
    const backoff = new RefreshBackoff();
    backoff.failed(1, 0);
    backoff.failed(1, 1000);
    backoff.succeeded();
    expect(backoff.isPaused(1, 2000)).toBe(true);
    expect(backoff.failed(1, 200_000)).toBe(60_000);
    backoff.reset();
    expect(backoff.isPaused(1, 200_001)).toBe(false);
  });
});
