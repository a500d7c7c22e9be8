/** The dashboard's sections, the update entry's slot and the account area. */
import { BookOpen, History, House, Keyboard, Settings } from 'lucide-react';
import type { ReactNode } from 'react';
import { cn } from '../../ui/cn';
import { useSuggestions } from '../../stores/dictionary';
import { AccountArea } from './account';

export type DashboardPageName = 'home' | 'history' | 'dictionary' | 'shortcuts' | 'settings';

const SECTIONS: { page: DashboardPageName; label: string; icon: typeof House }[] = [
  { page: 'home', label: 'Home', icon: House },
  { page: 'history', label: 'History', icon: History },
  { page: 'dictionary', label: 'Dictionary', icon: BookOpen },
  { page: 'shortcuts', label: 'Shortcuts', icon: Keyboard },
  { page: 'settings', label: 'Settings', icon: Settings },
];

export function Sidebar({
  shown,
  current,
  onNavigate,
  footer,
}: {
  shown: boolean;
  current: DashboardPageName;
  onNavigate: (page: DashboardPageName) => void;
  /** Entries above the account area (the update entry). */
  footer?: ReactNode;
}) {
  const { pending } = useSuggestions();
  const tabIndex = shown ? undefined : -1;
  return (
    <aside
      aria-hidden={!shown}
      inert={!shown}
      data-testid="sidebar"
      data-collapsed={!shown}
      className={cn(
        'flex shrink-0 flex-col overflow-hidden transition-[width,margin] duration-(--dur-nav) ease-(--ease-out)',
        shown ? 'mr-(--gutter) w-(--sidebar-width)' : 'mr-0 w-0',
      )}
    >
      <nav aria-label="Sections" className="flex w-(--sidebar-width) flex-col gap-0.5">
        {SECTIONS.map(({ page, label, icon: Icon }) => {
          const selected = page === current;
          return (
            <button
              key={page}
              type="button"
              tabIndex={tabIndex}
              aria-current={selected ? 'page' : undefined}
              onClick={() => onNavigate(page)}
              className={cn(
                'flex h-8 cursor-pointer items-center gap-2.5 rounded-row px-2.5 text-row-title',
                selected ? 'bg-selected-fill font-medium text-text-primary' : 'text-text-secondary hover:bg-hover-fill hover:text-text-primary',
              )}
            >
              <Icon size={18} strokeWidth={selected ? 2.25 : 1.75} />
              <span className="flex-1 text-left">{label}</span>
              {page === 'dictionary' && pending.length > 0 && (
                <span
                  aria-label={`${pending.length} suggestions`}
                  className="rounded-chip bg-brand px-1.5 font-mono text-micro leading-4 text-brand-ink tabular-nums"
                >
                  {pending.length}
                </span>
              )}
            </button>
          );
        })}
      </nav>
      <div className="mt-auto flex w-(--sidebar-width) flex-col gap-2 border-t border-separator pt-3">
        {footer}
        <AccountArea onOpenSettings={() => onNavigate('settings')} tabIndex={tabIndex} />
      </div>
    </aside>
  );
}
