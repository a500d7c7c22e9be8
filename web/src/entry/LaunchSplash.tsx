/** The intro splash, once per session in the dashboard: the mark, the wordmark and the caption, then a fade. */
import { useCallback, useEffect, useRef, useState } from 'react';
import { cn } from '../ui/cn';
import { LogoImage } from '../ui/LogoImage';
import markUrl from '../assets/quillory-mark.svg';
import { buildParticles, frameDt, stepParticles, MARK_INSET, MARK_SIZE, type Particle } from './splashParticles';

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

  const canvas = useRef<HTMLCanvasElement>(null);
  const motion = useRef<{ started: number; disperseAt: number | null; frame: number; draw: (now: number) => void } | null>(null);

  useEffect(() => {
    layer.current?.focus();
    if (reduced) {
      timers.current.push(setTimeout(() => leave(SPLASH.reducedDoneMs - SPLASH.reducedLeaveMs), SPLASH.reducedLeaveMs));
      return () => {
        clear();
        left.current = false;
      };
    }
    const surface = canvas.current;
    const context = surface?.getContext('2d');
    if (!surface || !context) {
      leave(0);
      return clear;
    }
    let alive = true;
    const brand = getComputedStyle(document.documentElement).getPropertyValue('--brand').trim() || '#5C8FFF';
    const dark = document.documentElement.classList.contains('dark');
    const fit = () => {
      const ratio = Math.min(2, window.devicePixelRatio || 1);
      surface.width = window.innerWidth * ratio;
      surface.height = window.innerHeight * ratio;
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
    };
    fit();
    window.addEventListener('resize', fit);
    const image = new Image();
    image.onerror = () => alive && leave(0);
    image.onload = () => {
      if (!alive) return;
      const sample = document.createElement('canvas');
      sample.width = sample.height = MARK_SIZE;
      const sampler = sample.getContext('2d');
      if (!sampler) return leave(0);
      const box = MARK_SIZE - 2 * MARK_INSET;
      const scale = Math.min(box / (image.naturalWidth || box), box / (image.naturalHeight || box));
      const w = (image.naturalWidth || box) * scale;
      const h = (image.naturalHeight || box) * scale;
      sampler.drawImage(image, (MARK_SIZE - w) / 2, (MARK_SIZE - h) / 2, w, h);
      const particles: Particle[] = buildParticles(sampler.getImageData(0, 0, MARK_SIZE, MARK_SIZE), Math.hypot(window.innerWidth, window.innerHeight));
      const started = performance.now();
      let last = started;
      const draw = (now: number) => {
        const elapsed = now - started;
        const state = motion.current!;
        stepParticles(particles, elapsed, frameDt(now - last), state.disperseAt);
        last = now;
        const cx = window.innerWidth / 2;
        const cy = window.innerHeight / 2 - 40;
        context.clearRect(0, 0, window.innerWidth, window.innerHeight);
        context.globalCompositeOperation = dark ? 'lighter' : 'source-over';
        const fade = state.disperseAt !== null && elapsed > state.disperseAt ? Math.max(0, 1 - (elapsed - state.disperseAt) / 620) : 1;
        const glow = elapsed > SPLASH.igniteMs ? 0.7 * Math.exp(-(elapsed - SPLASH.igniteMs) / 240) : 0;
        for (const p of particles) {
          const alpha = Math.min(1, (p.a / 255) * fade * (1 + glow));
          context.fillStyle = `rgba(${p.r}, ${p.g}, ${p.b}, ${alpha})`;
          context.fillRect(cx + p.x - p.size / 2, cy + p.y - p.size / 2, p.size, p.size);
          if (!p.pinned) {
            context.strokeStyle = context.fillStyle;
            context.lineWidth = p.size * 0.6;
            context.beginPath();
            context.moveTo(cx + p.trailX, cy + p.trailY);
            context.lineTo(cx + p.x, cy + p.y);
            context.stroke();
          }
        }
        for (const [colour, delay] of [[brand, 0], ['#FFB02E', 140]] as const) {
          const t = (elapsed - SPLASH.igniteMs - delay) / 780;
          if (t < 0 || t > 1) continue;
          const eased = 1 - Math.pow(1 - t, 3);
          context.globalAlpha = (1 - t) * 0.55;
          context.strokeStyle = colour;
          context.lineWidth = 2;
          context.beginPath();
          context.arc(cx, cy, (0.42 * MARK_SIZE + 1.9 * MARK_SIZE * eased) / 2, 0, Math.PI * 2);
          context.stroke();
          context.globalAlpha = 1;
        }
      };
      motion.current = { started, disperseAt: null, frame: 0, draw };
      let previous = 0;
      const loop = (now: number) => {
        if (!alive || !motion.current) return;
        if (now - previous >= 15) {
          previous = now;
          draw(now);
        }
        motion.current.frame = requestAnimationFrame(loop);
      };
      motion.current.frame = requestAnimationFrame(loop);
      timers.current.push(
        setTimeout(() => setPhase((p) => (p === 'gather' ? 'lockup' : p)), SPLASH.igniteMs),
        setTimeout(() => {
          if (motion.current) cancelAnimationFrame(motion.current.frame);
          leave(SPLASH.doneMs - SPLASH.disperseMs);
        }, SPLASH.disperseMs),
      );
    };
    image.src = markUrl;
    return () => {
      alive = false;
      window.removeEventListener('resize', fit);
      if (motion.current) cancelAnimationFrame(motion.current.frame);
      motion.current = null;
      clear();
      // Leaving was cut short by an unmount; a remount starts the timeline over.
      left.current = false;
    };
  }, [reduced, leave]);

  const skip = () => {
    const state = motion.current;
    if (state && !left.current) {
      // The particles start to fly outward in one last frame.
      cancelAnimationFrame(state.frame);
      const now = performance.now();
      state.disperseAt = Math.min(now - state.started, SPLASH.disperseMs);
      setPhase('lockup');
      state.draw(now);
    }
    leave(SPLASH.leaveMs);
  };
  return (
    <div
      ref={layer}
      tabIndex={-1}
      data-launch-splash={phase}
      data-window-drag-region
      onClick={skip}
      onKeyDown={(event) => event.key !== 'Tab' && skip()}
      className={cn(
        'fixed inset-0 z-[120] flex flex-col items-center justify-center bg-background outline-none transition-opacity ease-(--ease-out)',
        phase === 'leaving' ? 'opacity-0' : 'opacity-100',
      )}
      style={{ transitionDuration: `${SPLASH.leaveMs}ms` }}
    >
      {!reduced && <canvas ref={canvas} aria-hidden className="pointer-events-none absolute inset-0 h-full w-full" />}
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
