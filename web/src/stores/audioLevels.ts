/**
 * The live microphone levels: one page-wide listener, registered once for
 * the page's life, whose newest reading every active meter hears.
 */
import { onAudioLevels } from '../native/recording';

export const BANDS = 7;

let latest: { levels: number[]; at: number } | null = null;
const meters = new Set<(levels: number[]) => void>();
let registration: Promise<unknown> | null = null;

/** Validates and stores one "audio-levels" payload; returns whether it was taken. */
export function receiveLevels(payload: unknown, now = performance.now()): boolean {
  const levels = (payload as { levels?: unknown } | null)?.levels;
  if (!Array.isArray(levels) || levels.length !== BANDS || !levels.every((v) => typeof v === 'number')) return false;
  latest = { levels, at: now };
  for (const meter of [...meters]) meter(levels);
  return true;
}

/** Registers the listener unless it is in place; a failed registration is tried again by the next meter. */
export function listenForAudioLevels(): void {
  if (registration) return;
  registration = onAudioLevels((payload) => receiveLevels(payload)).catch((error) => {
    console.error('Failed to register audio-levels:', error);
    registration = null;
  });
}

/** The newest reading, if it arrived within `freshMs`. */
export function freshLevels(freshMs: number, now = performance.now()): number[] | null {
  return latest && now - latest.at <= freshMs ? latest.levels : null;
}

/** Hears every new reading until the returned function is called. */
export function addMeter(meter: (levels: number[]) => void): () => void {
  meters.add(meter);
  return () => {
    meters.delete(meter);
  };
}
