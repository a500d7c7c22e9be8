/** The intro splash, once per session in the dashboard: the mark, the wordmark and the caption, then a fade. */
import { useCallback, useEffect, useRef, useState } from 'react';
import { cn } from '../ui/cn';
import { LogoImage } from '../ui/LogoImage';

export const SPLASH = {
  igniteMs: 1700,
  disperseMs: 3000,
  doneMs: 3600,
  reducedLeaveMs: 1500,
  reducedDoneMs: 2000,
  leaveMs: 640,
  revealHeadStartMs: 80,
  markSize: 176,
} as const;

export const SPLASH_PLAYED_KEY = 'quillory:splash-played';
export const DEFAULT_CAPTION = 'Speak your intent. Ship the product.';

export function shouldPlayLaunchSplash(): boolean {
  try {
    return sessionStorage.getItem(SPLASH_PLAYED_KEY) !== '1';
  } catch {
    return true;
  }
}

export function markLaunchSplashPlayed(): void {
  try {
    sessionStorage.setItem(SPLASH_PLAYED_KEY, '1');
  } catch {
    // The splash plays again next time; nothing else depends on it.
  }
}

type Phase = 'gather' | 'lockup' | 'leaving';

const prefersReducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;

export function LaunchSplash({
  caption = DEFAULT_CAPTION,
  onPrepareReveal,
  onFinished,
}: {
  caption?: string;
  onPrepareReveal: () => void;
  onFinished: () => void;
}) {
  const reduced = useRef(prefersReducedMotion()).current;
  const [phase, setPhase] = useState<Phase>(reduced ? 'lockup' : 'gather');
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const left = useRef(false);
  const revealed = useRef(false);
  const finished = useRef(false);
  const layer = useRef<HTMLDivElement>(null);

  const clear = () => {
    for (const timer of timers.current) clearTimeout(timer);
    timers.current = [];
  };
  // The parent's callbacks change with its renders; the timeline must not restart with them.
  const callbacks = useRef({ onPrepareReveal, onFinished });
  callbacks.current = { onPrepareReveal, onFinished };
  const leave = useCallback((remaining: number) => {
    if (left.current) return;
    left.current = true;
    clear();
    setPhase('leaving');
    timers.current.push(
      setTimeout(() => {
        if (revealed.current) return;
        revealed.current = true;
        callbacks.current.onPrepareReveal();
      }, Math.min(SPLASH.revealHeadStartMs, remaining)),
      setTimeout(() => {
        if (finished.current) return;
        finished.current = true;
        callbacks.current.onFinished();
      }, remaining),
    );
  }, []);

  useEffect(() => {
    layer.current?.focus();
    if (reduced) {
      timers.current.push(setTimeout(() => leave(SPLASH.reducedDoneMs - SPLASH.reducedLeaveMs), SPLASH.reducedLeaveMs));
    } else {
      timers.current.push(
        setTimeout(() => setPhase((p) => (p === 'gather' ? 'lockup' : p)), SPLASH.igniteMs),
        setTimeout(() => leave(SPLASH.doneMs - SPLASH.disperseMs), SPLASH.disperseMs),
      );
    }
    return () => {
      clear();
      // Leaving was cut short by an unmount; a remount starts the timeline over.
      left.current = false;
    };
  }, [reduced, leave]);

  const skip = () => leave(SPLASH.leaveMs);
  return (
    <div
      ref={layer}
      tabIndex={-1}
      data-launch-splash={phase}
      data-window-drag-region
      onClick={skip}
      onKeyDown={(event) => event.key !== 'Tab' && skip()}
      className={cn(
        'fixed inset-0 z-[90] flex flex-col items-center justify-center bg-background outline-none transition-opacity ease-(--ease-out)',
        phase === 'leaving' ? 'opacity-0' : 'opacity-100',
      )}
      style={{ transitionDuration: `${SPLASH.leaveMs}ms` }}
    >
      <div className="relative" style={{ width: SPLASH.markSize, height: SPLASH.markSize }}>
        {!reduced && (
          <>
            <div
              className="absolute top-1/2 left-1/2 rounded-full bg-amber blur-3xl transition-transform duration-1000"
              style={{ width: 180, height: 170, opacity: 0.16, transform: `translate(-50%, -50%) scale(${phase === 'gather' ? 0.8 : 1.1})` }}
            />
            <div
              className="absolute top-1/2 left-1/2 rounded-full bg-brand blur-3xl transition-transform duration-1000"
              style={{ width: 200, height: 180, opacity: 0.2, transform: `translate(-50%, -50%) scale(${phase === 'gather' ? 0.8 : 1.1})` }}
            />
          </>
        )}
        <div className={cn('relative transition-opacity', phase === 'gather' ? 'opacity-0' : 'opacity-95')} style={{ transitionDuration: reduced ? '400ms' : '260ms' }}>
          <LogoImage size={SPLASH.markSize} />
        </div>
      </div>
      <div className="mt-[30px] text-center">
        <div className={cn('text-wordmark font-semibold', phase !== 'gather' && 'animate-rise')}>{phase === 'gather' ? '\u00a0' : 'Quillory'}</div>
        <div className="mt-2 font-mono text-eyebrow tracking-[1.5px] text-text-faint uppercase">{caption}</div>
      </div>
    </div>
  );
}
