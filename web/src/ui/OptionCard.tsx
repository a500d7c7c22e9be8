import { Check } from 'lucide-react';
import type { ButtonHTMLAttributes } from 'react';
import { cn } from './cn';

export interface OptionCardProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  selected: boolean;
  showCheck?: boolean;
  padding?: string;
}

export function OptionCard({ selected, showCheck = true, padding = 'p-3', className, children, ...props }: OptionCardProps) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      className={cn(
        'relative w-full cursor-pointer rounded-card border text-left transition-[color,background-color,border-color] duration-(--dur-state)',
        'outline-hidden focus-visible:outline-1 focus-visible:outline-solid focus-visible:outline-brand disabled:pointer-events-none disabled:opacity-45',
        selected ? 'border-brand bg-selected-fill' : 'border-block-stroke bg-block-fill hover:bg-hover-fill',
        padding,
        className,
      )}
      {...props}
    >
      {children}
      {selected && showCheck && (
        <span className="absolute top-2 right-2 flex size-4 items-center justify-center rounded-full bg-brand text-brand-ink [&_svg]:size-2.5">
          <Check strokeWidth={3} />
        </span>
      )}
    </button>
  );
}
