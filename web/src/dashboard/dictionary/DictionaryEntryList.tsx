/**
 * The words or corrections of one query page: the bulk actions and their
 * delete confirmation (a dialog that holds the keyboard until it is
 * answered), one row per entry, and the pager. Before the first
 * page has arrived the list shows its loading rows, never an empty list.
 */
import { useRef } from 'react';
import { Button } from '../../ui/Button';
import { Card, ConfirmDialog, EmptyState, Phrases } from '../blocks';
import { PAGE_SIZE, pagerText, type EntryRow, type Tab } from './dictionaryPage';
import type { PendingDelete } from './useBulkDelete';

export interface EntryListProps {
  tab: Tab;
  rows: EntryRow[];
  /** No page to show yet: the snapshot or the first query page is still on its way. */
  waiting: boolean;
  queryRunning: boolean;
  filtered: boolean;
  selected: Set<string>;
  onChoose: (ids: string[], chosen: boolean) => void;
  onClearSelection: () => void;
  busy: boolean;
  onSetEnabled: (ids: string[], enabled: boolean) => void;
  onOpen: (id: string) => void;
  pendingDelete: PendingDelete | null;
  onPrepareDelete: () => void;
  onConfirmDelete: () => void;
  onCancelDelete: () => void;
  pager: { index: number; total: number; last: number; onChange: (index: number) => void };
}

export function DictionaryLoadingRows() {
  return (
    <div role="status" aria-label="Loading dictionary" className="flex flex-col gap-2 p-3">
      {[0, 1, 2, 3].map((i) => (
        <div key={i} className="h-8 animate-pulse rounded-row bg-chip-fill" />
      ))}
    </div>
  );
}

function EmptyList({ tab, filtered }: { tab: Tab; filtered: boolean }) {
  if (filtered) return <EmptyState title="No matching entries" description="Try another search or include paused entries." />;
  if (tab === 'words') return <EmptyState title="Teach your first word" description="Save a preferred spelling, then add the phrases Quillory mishears." />;
  return <EmptyState title="Create a precise correction" description="Choose the phrase to replace, test it in context, and save." />;
}

export function DictionaryEntryList(props: EntryListProps) {
  const { rows, selected, busy, pendingDelete, pager } = props;
  // The question keeps its words while the dialog fades out after the answer.
  const lastAsked = useRef(pendingDelete);
  if (pendingDelete) lastAsked.current = pendingDelete;
  const asked = pendingDelete ?? lastAsked.current;
  const pageIds = rows.map((r) => r.id);
  const allPageSelected = pageIds.length > 0 && pageIds.every((id) => selected.has(id));
  const list = (() => {
    if (props.waiting || (rows.length === 0 && props.queryRunning)) return <DictionaryLoadingRows />;
    if (rows.length === 0) return <EmptyList tab={props.tab} filtered={props.filtered} />;
    return (
      <>
        <label className="flex items-center gap-2 px-3 py-2 text-caption text-text-secondary">
          <input type="checkbox" checked={allPageSelected} onChange={(e) => props.onChoose(pageIds, e.target.checked)} />
          Select this page
        </label>
        {rows.map((row) => (
          <div key={row.id} className="flex items-center gap-2 px-3 py-2" data-testid="dictionary-row">
            <input type="checkbox" aria-label={`Select ${row.label}`} checked={selected.has(row.id)} onChange={(e) => props.onChoose([row.id], e.target.checked)} />
            <button type="button" className="min-w-0 flex-1 cursor-pointer rounded-chip text-left" onClick={() => props.onOpen(row.id)}>
              <div className="truncate text-row-title font-medium">
                <Phrases phrases={row.phrases} />
              </div>
              <div dir="auto" className="truncate text-caption text-text-secondary">
                {row.description}
              </div>
            </button>
            <Button
              size="sm"
              variant={row.enabled ? 'secondary' : 'outline'}
              aria-label={`${row.enabled ? 'Pause' : 'Enable'} ${row.label}`}
              disabled={busy}
              onClick={() => props.onSetEnabled([row.id], !row.enabled)}
            >
              {row.enabled ? 'Active' : 'Paused'}
            </Button>
          </div>
        ))}
      </>
    );
  })();

  return (
    <>
      {selected.size > 0 && (
        <div className="flex flex-wrap items-center gap-2 rounded-card border border-block-stroke px-3 py-2" data-testid="bulk-actions">
          <span className="text-row font-medium">{selected.size} selected</span>
          <Button size="sm" variant="outline" disabled={busy} onClick={() => props.onSetEnabled([...selected], false)}>
            Pause
          </Button>
          <Button size="sm" variant="outline" disabled={busy} onClick={() => props.onSetEnabled([...selected], true)}>
            Enable
          </Button>
          <Button size="sm" variant="destructiveOutline" disabled={busy} onClick={props.onPrepareDelete}>
            Delete…
          </Button>
          <Button size="sm" variant="ghost" onClick={props.onClearSelection}>
            Clear selection
          </Button>
        </div>
      )}
      <ConfirmDialog
        open={pendingDelete !== null}
        onOpenChange={(open) => !open && props.onCancelDelete()}
        variant="destructive"
        title={asked && `Delete ${asked.words} words and ${asked.corrections} corrections? Linked aliases are included.`}
        description="These exact entries can be restored for up to 30 days, within the 20,000-item recovery limit."
        confirmLabel={asked ? `Delete ${asked.ids.length} entries` : undefined}
        onConfirm={props.onConfirmDelete}
      />
      <Card className="flex flex-col divide-y divide-separator">{list}</Card>
      {pager.total > PAGE_SIZE && (
        <div className="flex items-center justify-end gap-2 text-caption" data-testid="pager">
          <Button size="sm" variant="outline" disabled={pager.index === 0} onClick={() => pager.onChange(pager.index - 1)}>
            Previous
          </Button>
          <span className="whitespace-nowrap tabular-nums">{pagerText(pager.index, pager.total)}</span>
          <Button size="sm" variant="outline" disabled={pager.index >= pager.last} onClick={() => pager.onChange(pager.index + 1)}>
            Next
          </Button>
        </div>
      )}
    </>
  );
}
