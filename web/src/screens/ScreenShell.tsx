/** The building blocks of the full-window screens: shell, hero mark, eyebrow, headline, body, actions. */
import { useEffect, useState, type CSSProperties, type ReactNode } from 'react';
import { cn } from '../ui/cn';
import { LogoImage } from '../ui/LogoImage';
import { TONE_DOT, type Tone } from '../ui/tones';
import { WINDOW_BAND_CLASSES } from '../ui/windowBand';

/**
 * A full-window screen: the drag band, then the content centred in what
 * is left. Content taller than that scrolls inside it from its top, so it
 * never slides under the band or out of reach above it.
 */
export function ScreenShell({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <div className={cn('flex h-screen flex-col bg-canvas text-text-primary', className)}>
      <div data-window-drag-region data-window-band className={cn('h-(--band-height) shrink-0', WINDOW_BAND_CLASSES)} />
      <main className="flex min-h-0 flex-1 flex-col items-center overflow-y-auto px-6 pb-10">
        <div className="my-auto flex w-full flex-col items-center">{children}</div>
      </main>
    </div>
  );
}

const rise = (delayMs: number): CSSProperties => ({ animationDelay: `${delayMs}ms` });

export function HeroMark({ size = 176 }: { size?: number }) {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setShown(true));
    return () => cancelAnimationFrame(frame);
  }, []);
  return (
    <div
      className="mb-6 transition-[opacity,transform,filter] duration-800 ease-(--ease-out) motion-reduce:transition-opacity"
      style={{ opacity: shown ? 1 : 0, transform: shown ? 'none' : 'scale(0.72)', filter: shown ? 'none' : 'blur(10px)' }}
    >
      <LogoImage size={size} />
    </div>
  );
}

export function Eyebrow({ children, dot, delayMs = 220 }: { children: ReactNode; dot?: Tone; delayMs?: number }) {
  return (
    <div className="mb-3 flex animate-rise items-center gap-2 font-mono text-eyebrow tracking-[1.5px] text-text-faint uppercase" style={rise(delayMs)}>
      {dot && <span className={cn('size-1.5 rounded-full', TONE_DOT[dot], dot === 'primary' && 'animate-caption-pulse')} />}
      {children}
    </div>
  );
}

export const LETTER_BASE_MS = 300;
export const LETTER_STEP_MS = 26;

function Letters({ text, from }: { text: string; from: number }) {
  return (
    <>
      {[...text].map((letter, i) => (
        <span key={i} className="inline-block animate-letter-rise whitespace-pre" style={rise(LETTER_BASE_MS + LETTER_STEP_MS * (from + i))}>
          {letter}
        </span>
      ))}
    </>
  );
}

export function Headline({ lead, tail, size = 'large', underline = true }: { lead: string; tail?: string; size?: 'large' | 'medium'; underline?: boolean }) {
  const letters = lead.length + (tail?.length ?? 0);
  const sweepAt = LETTER_BASE_MS + LETTER_STEP_MS * (letters - 1);
  return (
    <h1 className={cn('mb-4 text-center font-semibold', size === 'large' ? 'text-claim' : 'text-wordmark')}>
      <span className="sr-only">{lead + (tail ?? '')}</span>
      <span aria-hidden>
        <Letters text={lead} from={0} />
        {tail && (
          <span className="relative text-brand">
            <Letters text={tail} from={lead.length} />
            {underline && (
              <span
                className="absolute right-0 -bottom-1 left-0 h-[3px] origin-left animate-rise rounded-full bg-[linear-gradient(90deg,#FFB02E,var(--brand),#38BDF7)] dark:bg-[linear-gradient(90deg,#FFB02E,#DBEBFF,var(--brand),#38BDF7)]"
                style={rise(sweepAt)}
              />
            )}
          </span>
        )}
      </span>
    </h1>
  );
}

export function Body({ children }: { children: ReactNode }) {
  return (
    <p className="mb-6 max-w-[400px] animate-rise text-center text-body text-text-secondary" style={rise(560)}>
      {children}
    </p>
  );
}

export function Actions({ children }: { children: ReactNode }) {
  return (
    <div className="flex w-64 animate-rise flex-col gap-[9px]" style={rise(860)}>
      {children}
    </div>
  );
}

export function WaitingBar() {
  return (
    <div className="relative mb-6 h-0.5 w-44 overflow-hidden rounded-full bg-chip-fill" role="progressbar" aria-label="Waiting">
      <div className="absolute inset-y-0 left-0 w-1/4 animate-indeterminate bg-brand motion-reduce:w-full motion-reduce:animate-none" />
    </div>
  );
}
