/** Learned suggestions waiting for the user: remember, edit, ignore, snooze or never. */
import { useEffect, useState } from 'react';
import { mutateDictionary } from '../../stores/dictionary';
import { Button } from '../../ui/Button';
import { Notice } from '../../ui/Notice';
import { useExclusiveAction } from '../../ui/useExclusiveAction';
import { Input, Phrases } from '../blocks';
import { OPEN_HISTORY_EVENT } from '../pageEvents';
import { plural } from './dictionaryText';

const REVIEW_FAILED = 'Could not update this suggestion. It may have changed in another window. Refresh and try again.';

interface Evidence {
  historyId: string;
  sentence: string;
  model: string | null;
  context: { language: string | null };
  observedAt: string;
}
export interface Suggestion {
  id: string;
  original: string;
  replacement: string;
  distinctDictations: number;
  occurrences: number;
  explicitCorrections: number;
  lastSeen: string;
  evidence: Evidence[];
}

export function suggestionCounts(s: Suggestion): string {
  let line = `${s.distinctDictations} distinct ${plural(s.distinctDictations, 'dictation', 'dictations')} · ${s.occurrences} occurrences`;
  if (s.explicitCorrections > 0) line += ` · You corrected this ${s.explicitCorrections} ${plural(s.explicitCorrections, 'time', 'times')}`;
  return line + ` · Last seen ${new Date(s.lastSeen).toLocaleDateString()}`;
}

export function SuggestionReview({ suggestions, revision, libraryId }: { suggestions: Suggestion[]; revision: number; libraryId: string }) {
  const [editing, setEditing] = useState<{ id: string; value: string } | null>(null);
  const review = useExclusiveAction();
  const running = review.busy;
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (editing && !suggestions.some((s) => s.id === editing.id)) setEditing(null);
  }, [suggestions, editing]);

  const act = (s: Suggestion, action: 'remember' | 'ignore' | 'snooze' | 'never') =>
    review.run(
      async () => {
        setError(null);
        const replacement = action === 'remember' ? (editing?.id === s.id ? editing.value : s.replacement).trim() : null;
        await mutateDictionary({ kind: 'reviewSuggestion', id: s.id, action, replacement }, revision, libraryId);
        setEditing(null);
      },
      () => setError(REVIEW_FAILED),
    );

  return (
    <section className="flex flex-col gap-2" aria-label="Suggestions to review">
      <h2 className="text-body font-semibold">Suggestions to review</h2>
      <p className="text-caption text-text-secondary">Suggestions stay here until you review them. Only Remember creates a correction.</p>
      {error && <Notice tone="danger" body={error} />}
      {suggestions.length === 0 && <p className="text-caption text-text-faint">You’re caught up. Corrections made in history help identify useful aliases.</p>}
      {suggestions.map((s) => {
        const value = editing?.id === s.id ? editing.value : s.replacement;
        return (
          <div key={s.id} className="flex flex-col gap-1.5 rounded-card border border-block-stroke p-2.5" data-testid="suggestion">
            <div className="text-row-title font-semibold wrap-anywhere">
              {s.replacement === '' ? (
                <>
                  <Phrases phrases={[s.original]} /> → Choose preferred spelling
                </>
              ) : (
                <Phrases phrases={[s.original, s.replacement]} />
              )}
            </div>
            <div className="text-caption text-text-secondary">{suggestionCounts(s)}</div>
            {s.evidence.map((e, i) => (
              <div key={i} className="text-caption">
                <blockquote dir="auto" className="border-l-2 border-block-stroke pl-2 wrap-anywhere text-text-secondary">
                  {e.sentence}
                </blockquote>
                <div className="flex flex-wrap items-center gap-1 wrap-anywhere text-text-faint">
                  {e.model ?? 'Unknown engine'}
                  {e.context.language ? ` · ${e.context.language}` : ''} · {new Date(e.observedAt).toLocaleString()} ·{' '}
                  <Button size="sm" variant="link" className="h-auto px-0" onClick={() => window.dispatchEvent(new CustomEvent(OPEN_HISTORY_EVENT, { detail: e.historyId }))}>
                    Open dictation
                  </Button>
                </div>
              </div>
            ))}
            {editing?.id === s.id && (
              <label className="flex flex-col gap-1">
                <span className="text-row-title font-medium">Preferred spelling</span>
                <Input dir="auto" maxLength={255} value={editing.value} onChange={(e) => setEditing({ id: s.id, value: e.target.value })} />
              </label>
            )}
            <div className="flex flex-wrap gap-1.5">
              <Button size="sm" disabled={running || value.trim() === ''} onClick={() => void act(s, 'remember')}>
                Remember
              </Button>
              <Button size="sm" variant="outline" disabled={running} onClick={() => setEditing({ id: s.id, value: s.replacement })}>
                Edit
              </Button>
              <Button size="sm" variant="ghost" disabled={running} onClick={() => void act(s, 'ignore')}>
                Ignore this occurrence
              </Button>
              <Button size="sm" variant="ghost" disabled={running} onClick={() => void act(s, 'snooze')}>
                Snooze 30 days
              </Button>
              <Button size="sm" variant="ghost" disabled={running} onClick={() => void act(s, 'never')}>
                Never suggest
              </Button>
            </div>
          </div>
        );
      })}
    </section>
  );
}
