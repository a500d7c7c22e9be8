import type { HTMLAttributes } from 'react';
import { cn } from './cn';
import { TONE_TEXT, type Tone } from './tones';

export interface BadgeProps extends HTMLAttributes<HTMLSpanElement> {
  variant?: Tone;
  size?: 'sm' | 'default';
}

export function Badge({ variant = 'neutral', size = 'default', className, ...props }: BadgeProps) {
  return (
    <span
      className={cn(
        'inline-flex items-center rounded-chip font-medium whitespace-nowrap tabular-nums',
        size === 'sm' ? 'h-4 px-1.5 text-micro' : 'h-5 px-2 text-caption',
        variant === 'primary' ? 'bg-brand text-brand-ink' : cn('bg-chip-fill', TONE_TEXT[variant]),
        className,
      )}
      {...props}
    />
  );
}
