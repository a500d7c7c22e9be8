/** Every dictation kept on this device, a page at a time, with search, CSV export and clearing. */
import { Download, History, Loader2, MoreHorizontal, Search, Trash2 } from 'lucide-react';
import type { Ref } from 'react';
import { HISTORY_PAGE_SIZE, historyPageResource, setHistoryQuery } from '../../stores/history';
import type { HistoryRecord } from '../../native/records';
import { Button } from '../../ui/Button';
import { Notice } from '../../ui/Notice';
import { DashboardPage, DashboardPageHeader, EmptyState, Input, Menu, MenuContent, MenuItem, MenuTrigger } from '../blocks';
import { useResource } from '../../stores/resourceStore';
import { HistoryList } from './HistoryList';

export interface FocusRequest {
  id: string;
  key: number;
  edit: boolean;
}

export interface HistoryPageProps {
  search: string;
  onSearchChange: (text: string) => void;
  focusRequest: FocusRequest | null;
  focusedRecord: HistoryRecord | null;
  exporting: boolean;
  onExport: () => void;
  onRequestClear: () => void;
  onDelete: (id: string) => void;
  menuButtonRef?: Ref<HTMLButtonElement>;
}

export function HistoryPage({ search, onSearchChange, focusRequest, focusedRecord, exporting, onExport, onRequestClear, onDelete, menuButtonRef }: HistoryPageProps) {
  const history = useResource(historyPageResource);
  const page = history.data;
  const firstLoad = !history.loaded && history.loading;
  const records = focusedRecord ? [focusedRecord, ...page.records.filter((r) => r.id !== focusedRecord.id)] : page.records;

  return (
    <DashboardPage>
      <DashboardPageHeader
        icon={<History />}
        title="History"
        description="Everything you've dictated on this device."
        actions={
          page.records.length > 0 && (
            <>
              <Button variant="outline" size="sm" disabled={exporting} onClick={onExport}>
                {exporting ? <Loader2 className="animate-spin" /> : <Download />}
                Export CSV
              </Button>
              <Menu>
                <MenuTrigger asChild>
                  <Button ref={menuButtonRef} variant="ghost" size="icon-sm" aria-label="More actions">
                    <MoreHorizontal />
                  </Button>
                </MenuTrigger>
                <MenuContent align="end" className="w-44">
                  <MenuItem className="text-destructive [&_svg]:text-destructive" onSelect={onRequestClear}>
                    <Trash2 />
                    Clear history
                  </MenuItem>
                </MenuContent>
              </Menu>
            </>
          )
        }
      />
      <div className="relative max-w-sm">
        <Search className="pointer-events-none absolute top-1/2 left-2.5 size-3.5 -translate-y-1/2 text-text-faint" />
        <Input
          type="search"
          dir="auto"
          aria-label="Search transcription history"
          placeholder="Search transcriptions"
          value={search}
          onChange={(event) => onSearchChange(event.target.value)}
          className="pl-8"
        />
      </div>
      {Boolean(history.error) && <Notice tone="danger" title="History could not be refreshed" body="Your saved transcriptions are unchanged." />}
      {!firstLoad && page.records.length === 0 && search.trim() !== '' ? (
        <EmptyState
          icon={<Search />}
          title={
            <>
              No matches for “<span dir="auto">{search.trim()}</span>”
            </>
          }
          description="Try a shorter phrase, or clear the search to see everything."
          action={
            <Button variant="outline" size="sm" onClick={() => onSearchChange('')}>
              Clear search
            </Button>
          }
        />
      ) : (
        <HistoryList
          records={records}
          loading={firstLoad}
          onDelete={onDelete}
          focusRecordId={focusRequest?.id ?? null}
          focusRequestKey={focusRequest?.key ?? 0}
          editOnFocus={focusRequest?.edit ?? false}
        />
      )}
      {page.total > HISTORY_PAGE_SIZE && (
        <div className="flex items-center justify-between gap-2 pb-4 text-caption text-text-secondary" data-testid="history-footer">
          <span>
            {page.offset + 1}
            {'–'}
            {page.offset + page.records.length}
            {' of '}
            {page.total}
          </span>
          <div className="flex gap-2">
            <Button
              variant="outline"
              size="sm"
              disabled={page.offset === 0 || history.loading}
              onClick={() => setHistoryQuery(Math.max(0, page.offset - HISTORY_PAGE_SIZE))}
            >
              Previous
            </Button>
            <Button
              variant="outline"
              size="sm"
              disabled={page.nextOffset === null || history.loading}
              onClick={() => page.nextOffset !== null && setHistoryQuery(page.nextOffset)}
            >
              Next
            </Button>
          </div>
        </div>
      )}
    </DashboardPage>
  );
}
