import { Slot } from '@radix-ui/react-slot';
import { forwardRef, type ButtonHTMLAttributes } from 'react';
import { cn } from './cn';

const VARIANTS = {
  default: 'bg-primary text-primary-foreground',
  destructive: 'bg-destructive text-destructive-foreground',
  destructiveOutline:
    'border border-destructive/40 bg-transparent text-destructive hover:bg-destructive hover:text-destructive-foreground',
  destructiveGhost: 'text-destructive hover:bg-destructive/10',
  outline: 'border border-block-stroke bg-block-fill text-text-primary hover:bg-chip-fill',
  secondary: 'bg-chip-fill text-text-primary hover:bg-selected-fill',
  ghost: 'text-text-secondary hover:bg-hover-fill hover:text-text-primary',
  link: 'text-text-primary hover:underline',
} as const;

const SIZES = {
  default: 'h-8 rounded-row px-3.5 text-row-title [&_svg]:size-3.5',
  sm: 'h-7 rounded-chip px-2.5 text-row [&_svg]:size-3',
  lg: 'h-[38px] rounded-card px-4 text-body [&_svg]:size-4',
  icon: 'size-8 rounded-row [&_svg]:size-3.5',
  'icon-sm': 'size-7 rounded-chip [&_svg]:size-3',
  'icon-xs': 'size-6 rounded-chip [&_svg]:size-3',
} as const;

export type ButtonVariant = keyof typeof VARIANTS;
export type ButtonSize = keyof typeof SIZES;

export function buttonClasses(variant: ButtonVariant = 'default', size: ButtonSize = 'default', className?: string) {
  return cn(
    'inline-flex shrink-0 cursor-pointer items-center justify-center gap-1.5 font-medium whitespace-nowrap select-none',
    'transition-[filter,transform,background-color,color] duration-(--dur-ink) hover:brightness-106 active:scale-[0.97]',
    'outline-hidden focus-visible:outline-1 focus-visible:outline-solid focus-visible:outline-brand',
    'disabled:pointer-events-none disabled:opacity-45 aria-disabled:pointer-events-none aria-disabled:opacity-45',
    VARIANTS[variant],
    SIZES[size],
    className,
  );
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  asChild?: boolean;
}

/**
 * `aria-disabled` (instead of `disabled`) makes a button that is busy for a
 * moment: it looks disabled and ignores presses, but keeps the focus, so a
 * dialog it leads to can hand the focus back to it.
 */
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant, size, asChild = false, className, type, onClick, ...props },
  ref,
) {
  const Component = asChild ? Slot : 'button';
  const unavailable = props['aria-disabled'] === true || props['aria-disabled'] === 'true';
  return (
    <Component
      ref={ref}
      type={asChild ? type : (type ?? 'button')}
      className={buttonClasses(variant, size, className)}
      onClick={unavailable ? undefined : onClick}
      {...props}
    />
  );
});
