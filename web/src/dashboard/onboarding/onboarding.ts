/** The onboarding overlay's pieces that need no screen. */

export const ONBOARDING_COMPLETE_KEY = 'quillory_onboarding_complete';
export const STEPS = ['how', 'shortcut', 'done'] as const;
export type Step = (typeof STEPS)[number];
export const TRY_IT_STALE_MS = 8000;

/** Pairs a push-to-talk stop with the start it belongs to. */
export class PressTracker {
  private id: string | null = null;

  start(id: unknown): void {
    this.id = typeof id === 'string' && id.length > 0 ? id : null;
  }

  stop(id: unknown): boolean {
    if (this.id === null || id !== this.id) return false;
    this.id = null;
    return true;
  }
}

/** "parakeet-v3" → "Parakeet v3", "distil-large-v3.5" → "Distil Large v3.5". */
export function prettyModel(id: string): string {
  return id
    .split(/[-_]/)
    .filter((part) => part.length > 0)
    .map((part) => (/^v\d/i.test(part) ? part.toLowerCase() : part.charAt(0).toUpperCase() + part.slice(1)))
    .join(' ');
}

export type Choice = 'recommended' | 'single' | 'custom';

export function initialChoice(
  current: string | null,
  managed: string | null,
  single: string | null,
  equivalent: (a: string, b: string) => boolean,
): Choice {
  if (current && single && equivalent(current, single)) return 'single';
  if (current && managed && !equivalent(current, managed)) return 'custom';
  return 'recommended';
}
