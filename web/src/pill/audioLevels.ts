/** The live microphone levels: one page-wide listener, read by every active meter. */
import { useEffect, useState } from 'react';
import { onAudioLevels } from '../native/recording';

export const BANDS = 7;
export const RESTING_LEVEL = 0.15;
export const FRESH_MS = 100;
const RESTING = Array<number>(BANDS).fill(RESTING_LEVEL);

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

export function listenForAudioLevels(): void {
  if (registration) return;
  registration = onAudioLevels((payload) => receiveLevels(payload)).catch((error) => {
    console.error('Failed to register audio-levels:', error);
    registration = null;
  });
}

export function useAudioVisualizer(active: boolean): number[] {
  const [levels, setLevels] = useState<number[]>(RESTING);
  useEffect(() => {
    if (!active) {
      setLevels(RESTING);
      return;
    }
    listenForAudioLevels();
    let frame = 0;
    let pending: number[] | null = null;
    let applied: number[] | null = null;
    if (latest && performance.now() - latest.at <= FRESH_MS) {
      applied = latest.levels;
      setLevels(latest.levels);
    }
    const meter = (next: number[]) => {
      pending = next;
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const reading = pending;
        if (!reading || (applied && applied.every((v, i) => v === reading[i]))) return;
        applied = reading;
        setLevels(reading);
      });
    };
    meters.add(meter);
    return () => {
      meters.delete(meter);
      if (frame) cancelAnimationFrame(frame);
      setLevels(RESTING);
    };
  }, [active]);
  return levels;
}

const WEIGHTS = [0.62, 0.8, 0.94, 1, 0.94, 0.8, 0.62];

export function barShape(level: number, band: number): { scale: number; opacity: number } {
  const h = Math.min(1, Math.max(0, level) ** 0.55 * 1.55) * WEIGHTS[band];
  return { scale: Math.max(0.1875, h), opacity: 0.55 + 0.45 * h };
}
