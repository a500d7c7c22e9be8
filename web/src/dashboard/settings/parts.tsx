/** The settings page's own layout pieces and small controls. */
import { ChevronDown } from 'lucide-react';
import type { ReactNode, SelectHTMLAttributes } from 'react';
import { cn } from '../../ui/cn';

export function SettingsPageHeading({ title, blurb }: { title: string; blurb: string }) {
  return (
    <div className="mb-1">
      <h2 className="text-heading font-semibold">{title}</h2>
      <p className="text-caption text-text-secondary">{blurb}</p>
    </div>
  );
}

export function SettingsGroupLabel({ children }: { children: ReactNode }) {
  return <div className="mt-2 mb-1 px-1 text-micro font-semibold tracking-wide text-text-faint uppercase">{children}</div>;
}

export function SettingGroup({ children, className }: { children: ReactNode; className?: string }) {
  return <div className={cn('divide-y divide-separator rounded-card border border-block-stroke bg-block-fill', className)}>{children}</div>;
}

export function SettingRow({
  title,
  description,
  control,
  below,
  disabled,
  autoWidth,
  testId,
}: {
  title: ReactNode;
  description?: ReactNode;
  control?: ReactNode;
  below?: ReactNode;
  disabled?: boolean;
  autoWidth?: boolean;
  testId?: string;
}) {
  return (
    <div className={cn('px-3.5 py-3 transition-opacity', disabled && 'opacity-45')} data-testid={testId}>
      <div className="flex items-center gap-4">
        <div className="min-w-0 flex-1">
          <div className="text-row-title font-medium">{title}</div>
          {description && <div className="text-caption text-text-secondary">{description}</div>}
        </div>
        {control && <div className={cn('flex shrink-0 justify-end', !autoWidth && 'min-w-[104px]')}>{control}</div>}
      </div>
      {below && <div className="mt-2.5">{below}</div>}
    </div>
  );
}

export function SegmentedControl<T extends string | number>({
  options,
  value,
  onChange,
  disabled,
  size = 'default',
  'aria-label': label,
}: {
  options: { value: T; label: string }[];
  value: T | null;
  onChange: (value: T) => void;
  disabled?: boolean;
  size?: 'sm' | 'default';
  'aria-label': string;
}) {
  return (
    <div role="radiogroup" aria-label={label} className="inline-flex rounded-row border border-block-stroke bg-chip-fill p-0.5">
      {options.map((option) => {
        const selected = option.value === value;
        return (
          <button
            key={String(option.value)}
            type="button"
            role="radio"
            aria-checked={selected}
            disabled={disabled}
            onClick={() => onChange(option.value)}
            className={cn(
              'cursor-pointer rounded-chip font-medium transition-[color,background-color] disabled:cursor-default disabled:opacity-45',
              size === 'sm' ? 'h-6 px-2 text-caption' : 'h-7 px-3 text-row',
              selected ? 'bg-primary text-primary-foreground' : 'text-text-secondary hover:text-text-primary',
            )}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export function Select({ className, children, ...props }: SelectHTMLAttributes<HTMLSelectElement>) {
  return (
    <div className={cn('relative inline-flex', className)}>
      <select
        className="h-8 w-full cursor-pointer appearance-none rounded-row border border-block-stroke bg-chip-fill pr-7 pl-2.5 text-row text-text-primary outline-none focus:border-brand disabled:cursor-default disabled:opacity-45"
        {...props}
      >
        {children}
      </select>
      <ChevronDown size={14} className="pointer-events-none absolute top-1/2 right-2 -translate-y-1/2 text-text-secondary" />
    </div>
  );
}

export function StatusDot({ tone, spinning }: { tone: 'idle' | 'warning' | 'success'; spinning?: boolean }) {
  return (
    <span
      aria-hidden
      className={cn(
        'inline-block size-2 shrink-0 rounded-full',
        tone === 'idle' ? 'bg-status-idle' : tone === 'warning' ? 'bg-warning' : 'bg-success',
        spinning && 'animate-pulse',
      )}
    />
  );
}
