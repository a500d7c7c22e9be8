/** The dictionary's suggestions as the cached library holds them, kept in step with the native side. */
import { useEffect, useMemo } from 'react';
import { dictionaryResource, startVocabularySync } from '../stores/dictionary';
import { useResource } from '../stores/history';

export function useSuggestions() {
  const library = useResource(dictionaryResource);
  useEffect(() => {
    startVocabularySync();
  }, []);
  const suggestions = library.data.suggestions;
  const pending = useMemo(() => suggestions.filter((suggestion) => suggestion.state === 'pending'), [suggestions]);
  return { suggestions, pending, loading: library.loading, error: library.error };
}
