/**
 * The Dictionary page's one mutation guard: one change in flight at a
 * time, each sent with the revision and library the user saw (the
 * snapshot's, unless the caller captured its own), and one action error
 * shared by every change of the page.
 */
import { useState } from 'react';
import type { VocabularySnapshot } from '../../native/dictionary';
import { mutateDictionary } from '../../stores/dictionary';
import { useExclusiveAction } from '../../ui/useExclusiveAction';
import { MUTATION_FAILED } from './dictionaryPage';

export function useDictionaryMutations(snapshot: VocabularySnapshot) {
  const exclusive = useExclusiveAction();
  const [actionError, setActionError] = useState<string | null>(null);

  /** Sends `mutation`; answers whether it was applied (false: refused while another runs, or failed). */
  const mutate = (mutation: Record<string, unknown>, revision?: number, libraryId?: string) =>
    exclusive.run(
      async () => {
        setActionError(null);
        await mutateDictionary(mutation, revision ?? snapshot.revision, libraryId ?? snapshot.libraryId);
      },
      () => setActionError(MUTATION_FAILED),
    );

  return { busy: exclusive.busy, runExclusive: exclusive.run, mutate, actionError, setActionError };
}
