/**
 * The page's tab lists: one Tab stop for the whole list (the chosen tab,
 * or the first while none is chosen), the arrow keys of the list's
 * direction move to the next or previous tab and choose it, wrapping at
 * the ends, and Home and End go to the first and the last. Tab then leaves
 * the list for what follows it.
 */
import { useId, type KeyboardEvent } from 'react';

export type TabsOrientation = 'horizontal' | 'vertical';

const STEPS: Record<TabsOrientation, Record<string, 1 | -1>> = {
  horizontal: { ArrowRight: 1, ArrowLeft: -1 },
  vertical: { ArrowDown: 1, ArrowUp: -1 },
};

export function useTabs<T extends string>({
  ids,
  selected,
  onSelect,
  label,
  orientation = 'horizontal',
}: {
  ids: readonly T[];
  /** The chosen tab, or null while the list's views are all set aside. */
  selected: T | null;
  onSelect: (id: T) => void;
  label: string;
  orientation?: TabsOrientation;
}) {
  const base = useId();
  const tabId = (id: T) => `${base}-tab-${id}`;
  const stop = selected !== null && ids.includes(selected) ? selected : ids[0];

  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const tabs = [...event.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]')].filter((tab) => !tab.matches(':disabled'));
    const at = tabs.findIndex((tab) => tab === document.activeElement);
    if (at < 0 || tabs.length === 0) return;
    const step = STEPS[orientation][event.key];
    let next: number;
    if (step !== undefined) next = (at + step + tabs.length) % tabs.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = tabs.length - 1;
    else return;
    event.preventDefault();
    const id = ids.find((candidate) => tabId(candidate) === tabs[next].id);
    tabs[next].focus();
    if (id !== undefined) onSelect(id);
  };

  return {
    listProps: { role: 'tablist', 'aria-label': label, 'aria-orientation': orientation, onKeyDown } as const,
    tabProps: (id: T) =>
      ({
        id: tabId(id),
        role: 'tab',
        'aria-selected': id === selected,
        tabIndex: id === stop ? 0 : -1,
        onClick: () => onSelect(id),
      }) as const,
    panelProps: { role: 'tabpanel', 'aria-labelledby': selected !== null ? tabId(selected) : undefined } as const,
  };
}

export type Tabs<T extends string> = ReturnType<typeof useTabs<T>>;
