/** The pill's level meter: the page-wide levels store shaped into seven bars. */
import { useEffect, useState } from 'react';
import { addMeter, BANDS, freshLevels, listenForAudioLevels } from '../stores/audioLevels';

export const RESTING_LEVEL = 0.15;
export const FRESH_MS = 100;
const RESTING = Array<number>(BANDS).fill(RESTING_LEVEL);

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
    const fresh = freshLevels(FRESH_MS);
    if (fresh) {
      applied = fresh;
      setLevels(fresh);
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
    const stop = addMeter(meter);
    return () => {
      stop();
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
