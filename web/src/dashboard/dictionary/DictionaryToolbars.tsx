/** The Dictionary page's two bars: the views (tabs, trash, tools) and the list controls (search, filter, sort, add). */
import { SlidersHorizontal } from 'lucide-react';
import { Badge } from '../../ui/Badge';
import { Button } from '../../ui/Button';
import { cn } from '../../ui/cn';
import { useTabs } from '../../ui/useTabs';
import { Input } from '../blocks';
import { Select } from '../settings/parts';
import type { Filter, Sort, Tab } from './dictionaryPage';

const TAB_LABELS: Record<Tab, string> = { words: 'Words', corrections: 'Corrections', review: 'Review' };
const TABS: Tab[] = ['words', 'corrections', 'review'];

export function DictionaryViewBar({
  tab,
  deletedView,
  toolsOpen,
  reviewCount,
  deletedCount,
  onChooseTab,
  onToggleDeleted,
  onToggleTools,
}: {
  tab: Tab;
  deletedView: boolean;
  toolsOpen: boolean;
  reviewCount: number;
  deletedCount: number;
  onChooseTab: (tab: Tab) => void;
  onToggleDeleted: () => void;
  onToggleTools: () => void;
}) {
  // A tab looks chosen only while its list is what the page shows.
  const tabs = useTabs({ ids: TABS, selected: deletedView || toolsOpen ? null : tab, onSelect: onChooseTab, label: 'Dictionary views' });
  return (
    <div className="flex flex-wrap items-center gap-2">
      <div {...tabs.listProps} className="inline-flex rounded-row border border-block-stroke bg-chip-fill p-0.5">
        {TABS.map((id) => {
          const props = tabs.tabProps(id);
          return (
            <button
              key={id}
              type="button"
              {...props}
              className={cn(
                'flex h-7 cursor-pointer items-center gap-1 rounded-chip px-3 text-row',
                props['aria-selected'] ? 'bg-primary text-primary-foreground' : 'text-text-secondary',
              )}
            >
              {TAB_LABELS[id]}
              {id === 'review' && reviewCount > 0 && (
                <Badge size="sm" variant="primary" data-testid="review-badge">
                  {reviewCount}
                </Badge>
              )}
            </button>
          );
        })}
      </div>
      <Button size="sm" variant={deletedView ? 'secondary' : 'ghost'} onClick={onToggleDeleted}>
        Deleted ({deletedCount})
      </Button>
      <div className="flex-1" />
      <Button
        size="icon-sm"
        variant={toolsOpen ? 'secondary' : 'ghost'}
        aria-label="Dictionary preferences and tools"
        title="Dictionary preferences and tools"
        onClick={onToggleTools}
      >
        <SlidersHorizontal />
      </Button>
    </div>
  );
}

export function DictionaryListBar({
  tab,
  search,
  filter,
  sort,
  loaded,
  onSearch,
  onFilter,
  onSort,
  onAdd,
}: {
  tab: Tab;
  search: string;
  filter: Filter;
  sort: Sort;
  loaded: boolean;
  onSearch: (text: string) => void;
  onFilter: (filter: Filter) => void;
  onSort: (sort: Sort) => void;
  onAdd: () => void;
}) {
  return (
    <div className="flex flex-wrap items-center gap-2">
      <Input dir="auto" aria-label="Search dictionary" placeholder="Search words, aliases, categories…" className="w-64" value={search} onChange={(e) => onSearch(e.target.value)} />
      <Select aria-label="Filter dictionary" value={filter} onChange={(e) => onFilter(e.target.value as Filter)}>
        <option value="all">All entries</option>
        <option value="active">Active</option>
        <option value="paused">Paused</option>
      </Select>
      <Select aria-label="Sort dictionary" value={sort} onChange={(e) => onSort(e.target.value as Sort)}>
        <option value="name">Alphabetical</option>
        <option value="recent">Recently changed</option>
      </Select>
      <div className="flex-1" />
      <Button size="sm" disabled={!loaded} onClick={onAdd}>
        {tab === 'words' ? 'Add word' : 'Add correction'}
      </Button>
    </div>
  );
}
