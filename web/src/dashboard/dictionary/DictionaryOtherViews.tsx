/** The Dictionary page's two views beside the lists: the trash, and the review of what Quillory learned. */
import type { ReactNode } from 'react';
import { Button } from '../../ui/Button';
import { Card, Phrases } from '../blocks';
import type { QueryPage } from './dictionaryPage';
import type { Rule } from './dictionaryText';
import { SuggestionReview } from './SuggestionReview';

type Mutate = (mutation: Record<string, unknown>) => Promise<boolean>;

export function DeletedItemsView({ count, page, busy, mutate, pager }: { count: number; page: QueryPage | null; busy: boolean; mutate: Mutate; pager: ReactNode }) {
  return (
    <Card className="flex flex-col gap-2 p-3">
      <h2 className="text-body font-semibold">Deleted items</h2>
      <p className="text-caption text-text-secondary">Restore up to 20,000 recently deleted entries, kept for up to 30 days.</p>
      {count === 0 && <p className="text-caption text-text-faint">No deleted entries.</p>}
      {page?.deletedItems.map((item) => (
        <div key={item.id} className="flex items-center gap-2 border-t border-separator pt-2">
          <div className="min-w-0 flex-1">
            <div dir="auto" className="truncate text-row-title">
              {item.label}
            </div>
            <div className="text-caption text-text-secondary">
              {item.kind} · {new Date(item.deletedAt).toLocaleDateString()}
            </div>
          </div>
          <Button size="sm" variant="outline" disabled={busy} onClick={() => void mutate({ kind: 'restore', ids: [item.id] })}>
            Restore
          </Button>
        </div>
      ))}
      {pager}
    </Card>
  );
}

export function ReviewView({
  paused,
  page,
  revision,
  libraryId,
  busy,
  mutate,
  onInspect,
  pager,
}: {
  paused: Rule[];
  page: QueryPage | null;
  revision: number;
  libraryId: string;
  busy: boolean;
  mutate: Mutate;
  onInspect: (rule: Rule) => void;
  pager: ReactNode;
}) {
  return (
    <Card className="flex flex-col gap-4 p-3">
      {paused.length > 0 && (
        <section className="flex flex-col gap-2">
          <h2 className="text-body font-semibold">Imported rules need your review</h2>
          <p className="text-caption text-text-secondary">These legacy automatic rules are paused. Inspect each before enabling it.</p>
          {paused.map((rule) => (
            <div key={rule.id} className="flex items-center gap-2">
              <span className="min-w-0 flex-1 text-row wrap-anywhere">
                <Phrases phrases={[rule.original, rule.replacement]} />
              </span>
              <Button size="sm" variant="outline" onClick={() => onInspect(rule)}>
                Inspect
              </Button>
              <Button size="sm" disabled={busy} onClick={() => void mutate({ kind: 'setEnabled', ids: [rule.id], enabled: true })}>
                Enable
              </Button>
            </div>
          ))}
        </section>
      )}
      <SuggestionReview suggestions={page?.suggestions ?? []} revision={revision} libraryId={libraryId} />
      {pager}
    </Card>
  );
}
