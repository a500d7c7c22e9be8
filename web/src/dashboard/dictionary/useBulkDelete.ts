/**
 * Deleting the selected entries: the confirmation is prepared from the
 * snapshot (a word takes its aliases along) and remembers the revision and
 * library it was prepared on; confirming sends exactly those ids, and
 * "Undo deletion" restores exactly them.
 */
import { useState } from 'react';
import type { VocabularySnapshot } from '../../native/dictionary';
import { deletionFor } from './dictionaryPage';

export interface PendingDelete {
  ids: string[];
  words: number;
  corrections: number;
  revision: number;
  libraryId: string;
}

type Mutate = (mutation: Record<string, unknown>, revision?: number, libraryId?: string) => Promise<boolean>;

export function useBulkDelete(snapshot: VocabularySnapshot, mutate: Mutate, onDeleted: () => void) {
  const [pending, setPending] = useState<PendingDelete | null>(null);
  const [undoIds, setUndoIds] = useState<string[]>([]);

  const prepare = (selected: Set<string>) =>
    setPending({ ...deletionFor(selected, snapshot), revision: snapshot.revision, libraryId: snapshot.libraryId });

  const confirm = async () => {
    if (!pending) return;
    const { ids, revision, libraryId } = pending;
    if (await mutate({ kind: 'delete', ids }, revision, libraryId)) {
      setUndoIds(ids);
      setPending(null);
      onDeleted();
    }
  };

  const undo = async () => {
    if (await mutate({ kind: 'restore', ids: undoIds })) setUndoIds([]);
  };

  return {
    /** Shown only while it belongs to the library on screen. */
    pending: pending && pending.libraryId === snapshot.libraryId ? pending : null,
    prepare,
    cancel: () => setPending(null),
    confirm,
    undoIds,
    undo,
  };
}
