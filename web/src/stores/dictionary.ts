/**
 * The active dictionary library as the page holds it: one cached
 * snapshot, replaced only by a newer revision of the same library, and
 * edits applied only to the library and revision the user saw.
 */
import { useEffect, useMemo } from 'react';
import { isObject } from '../native/records';
import {
  dictionaryClient,
  onVocabularyChanged,
  type VocabularySnapshot,
} from '../native/dictionary';
import { trackOutcome } from '../observability/analytics';
import { holdListener } from '../native/listening';
import { ResourceStore, useResource } from './resourceStore';

export const LIBRARY_CHANGED_BEFORE_START = 'Dictionary library changed before the operation started';
export const LIBRARY_CHANGED_BEFORE_END = 'Dictionary library changed before the operation completed';

export const EMPTY_LOCAL_LIBRARY: VocabularySnapshot = {
  revision: 0,
  libraryId: 'local',
  terms: [],
  rules: [],
  suggestions: [],
  profiles: [],
  deletedItems: [],
  migrationWarnings: [],
  preferences: {
    correctionsEnabled: true,
    learningEnabled: true,
    recognitionHintsEnabled: false,
    cloudHintsEnabled: false,
    syncEnabled: false,
  },
};

// Grows when the cached library is reset or its watcher ends: work begun
// under one library is never applied under another.
let libraryGeneration = 0;

async function readDictionary(): Promise<VocabularySnapshot> {
  const generation = libraryGeneration;
  const reply = await dictionaryClient.snapshot();
  const current = dictionaryResource.getSnapshot().data;
  if (generation !== libraryGeneration) return current;
  if (reply.libraryId !== current.libraryId || reply.revision >= current.revision) return reply;
  return current;
}

export const dictionaryResource = new ResourceStore<VocabularySnapshot>(readDictionary, EMPTY_LOCAL_LIBRARY);

export function resetDictionaryResource(): void {
  libraryGeneration += 1;
  dictionaryResource.update(EMPTY_LOCAL_LIBRARY);
  void dictionaryResource.invalidate();
}

export async function mutateDictionary(
  mutation: Record<string, unknown>,
  expectedRevision?: number,
  expectedLibraryId?: string,
): Promise<VocabularySnapshot> {
  const cached = dictionaryResource.getSnapshot().data;
  const libraryId = expectedLibraryId ?? cached.libraryId;
  const revision = expectedRevision ?? cached.revision;
  if (libraryId !== cached.libraryId) throw new Error(LIBRARY_CHANGED_BEFORE_START);
  const generation = libraryGeneration;
  const reply = await trackOutcome('dictionary_changed', () =>
    dictionaryClient.mutate({ operationId: crypto.randomUUID(), expectedRevision: revision, expectedLibraryId: libraryId, mutation }),
  );
  if (generation !== libraryGeneration || reply.libraryId !== libraryId) throw new Error(LIBRARY_CHANGED_BEFORE_END);
  const now = dictionaryResource.getSnapshot().data;
  if (reply.libraryId === now.libraryId && reply.revision >= now.revision) dictionaryResource.update(reply);
  return reply;
}

let stopVocabularyListener: (() => void) | null = null;

/** Follows the native side's library changes until `stopVocabularySync`. */
export function startVocabularySync(): void {
  if (stopVocabularyListener) return;
  const stop: () => void = holdListener(
    onVocabularyChanged((payload) => {
      if (stopVocabularyListener !== stop || !isObject(payload)) return;
      const cached = dictionaryResource.getSnapshot().data;
      if (payload.libraryChanged === true) {
        if (payload.libraryId === cached.libraryId) void dictionaryResource.invalidate();
        else resetDictionaryResource();
      } else if (Number.isSafeInteger(payload.revision) && (payload.revision as number) > cached.revision) {
        void dictionaryResource.invalidate();
      }
    }),
    (error) => {
      console.error('Could not synchronize the dictionary:', error);
      if (stopVocabularyListener === stop) stopVocabularyListener = null;
    },
  );
  stopVocabularyListener = stop;
}

export function stopVocabularySync(): void {
  libraryGeneration += 1;
  const stop = stopVocabularyListener;
  stopVocabularyListener = null;
  stop?.();
}

/** The library's suggestions, and those still waiting for the user, kept in step with the native side. */
export function useSuggestions() {
  const library = useResource(dictionaryResource);
  useEffect(() => {
    startVocabularySync();
  }, []);
  const suggestions = library.data.suggestions;
  const pending = useMemo(() => suggestions.filter((suggestion) => suggestion.state === 'pending'), [suggestions]);
  return { suggestions, pending, loading: library.loading, error: library.error };
}
