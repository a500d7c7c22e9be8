/** A collapsible bordered block; its summary's chevron turns over while it is open. */
import { ChevronDown } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { cn } from '../../ui/cn';

export function AdvancedSection({
  title = 'Advanced',
  defaultOpen = false,
  children,
  className,
}: {
  title?: ReactNode;
  defaultOpen?: boolean;
  children: ReactNode;
  className?: string;
}) {
  const [open, setOpen] = useState(defaultOpen);
  return (
    <details
      open={open}
      onToggle={(event) => setOpen((event.currentTarget as HTMLDetailsElement).open)}
      className={cn('rounded-card border border-block-stroke', className)}
    >
      <summary className="flex cursor-pointer list-none items-center gap-2 px-3 py-2 text-row-title font-medium select-none [&::-webkit-details-marker]:hidden">
        <span className="flex-1">{title}</span>
        <ChevronDown size={14} className={cn('text-text-secondary transition-transform', open && 'rotate-180')} />
      </summary>
      <div className="flex flex-col gap-2 border-t border-separator px-3 py-2.5">{children}</div>
    </details>
  );
}

export default AdvancedSection;
