/**
 * The entries chosen for bulk actions. A selection belongs to the
 * library it was made in and keeps only ids that still exist there, so a
 * change made elsewhere can never make it act on something else.
 */
import { useMemo, useState } from 'react';
import type { VocabularySnapshot } from '../../native/dictionary';
import type { Rule, Term } from './dictionaryText';

export function useDictionarySelection(snapshot: VocabularySnapshot) {
  const [selection, setSelection] = useState<{ ids: Set<string>; libraryId: string }>({ ids: new Set(), libraryId: snapshot.libraryId });
  const knownIds = useMemo(
    () => new Set([...(snapshot.terms as unknown as Term[]).map((t) => t.id), ...(snapshot.rules as unknown as Rule[]).map((r) => r.id)]),
    [snapshot.terms, snapshot.rules],
  );
  const selected = useMemo(
    () => (selection.libraryId === snapshot.libraryId ? new Set([...selection.ids].filter((id) => knownIds.has(id))) : new Set<string>()),
    [selection, snapshot.libraryId, knownIds],
  );
  const replace = (ids: Set<string>) => setSelection({ ids, libraryId: snapshot.libraryId });
  const choose = (ids: string[], chosen: boolean) => {
    const next = new Set(selected);
    for (const id of ids) if (chosen) next.add(id);
    else next.delete(id);
    replace(next);
  };
  return { selected, choose, clear: () => replace(new Set()) };
}
