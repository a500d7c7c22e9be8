/** The product mark, with a drawn fallback when its image cannot be loaded. */
import { Zap } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import markUrl from '../assets/quillory-mark.svg';
import { cn } from './cn';

// Small sizes use a copy inside the page, which has nothing to load.
const SMALL_MARK =
  'data:image/svg+xml,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><rect width="32" height="32" rx="7" fill="#5C8FFF"/><path d="M9 23c4-1 7-4 9-7l3.5-5c.8-1.2 2.2-1.5 3-.5s.5 2.2-.5 3L19 17.5C16 20.5 13 22.5 9 23z" fill="#fff"/></svg>',
  );

export const LOGO_RETRIES = 3;
export const LOGO_RETRY_MS = 500;

export function LogoImage({ size = 64, className }: { size?: number; className?: string }) {
  const [attempt, setAttempt] = useState(0);
  const [failed, setFailed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
  const base = size >= 64 ? markUrl : SMALL_MARK;

  if (failed) {
    return (
      <span
        role="img"
        aria-label="Quillory"
        data-logo-fallback=""
        className={cn('inline-flex items-center justify-center rounded-[22%] bg-primary text-primary-foreground', className)}
        style={{ width: size, height: size }}
      >
        <Zap fill="currentColor" strokeWidth={0} style={{ width: size / 2, height: size / 2 }} />
      </span>
    );
  }
  const src = attempt === 0 || base.startsWith('data:') ? base : `${base}?retry=${attempt}`;
  return (
    <img
      src={src}
      alt="Quillory"
      width={size}
      height={size}
      draggable={false}
      className={cn('select-none', className)}
      onError={() => {
        if (attempt >= LOGO_RETRIES) {
          setFailed(true);
          return;
        }
        timer.current = setTimeout(() => setAttempt((n) => n + 1), LOGO_RETRY_MS);
      }}
    />
  );
}
