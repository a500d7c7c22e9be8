/**
 * The saved-dictionary tester: a sentence, a language code and a profile,
 * previewed under the saved dictionary. Typing goes on while a preview
 * runs: its answer is merged into what the user has typed since, and
 * kept only if it still answers the sentence, language and profile shown.
 */
import { useState } from 'react';
import { previewDictionary, type VocabularyPreview } from '../../native/dictionary';

export interface TesterState {
  open: boolean;
  sentence: string;
  language: string;
  profileId: string;
  preview: VocabularyPreview | null;
}

export const CLOSED_TESTER: TesterState = { open: false, sentence: '', language: '', profileId: '', preview: null };

type Profile = { id: string; applicationIds: string[] };

export function useSavedDictionaryTester(profiles: Profile[], runExclusive: (work: () => Promise<unknown>, onError?: (error: unknown) => void) => Promise<boolean>, onFailure: () => void) {
  const [tester, setTester] = useState<TesterState>(CLOSED_TESTER);
  const update = (patch: Partial<TesterState>) => setTester((current) => ({ ...current, ...patch }));

  const run = () => {
    const asked = tester;
    return runExclusive(async () => {
      const profile = profiles.find((p) => p.id === asked.profileId);
      const preview = await previewDictionary(asked.sentence, { language: asked.language || null, applicationId: profile?.applicationIds[0] ?? null }, null);
      setTester((current) =>
        current.sentence === asked.sentence && current.language === asked.language && current.profileId === asked.profileId ? { ...current, preview } : current,
      );
    }, onFailure);
  };

  return {
    tester,
    open: () => update({ open: true }),
    close: () => update({ open: false }),
    // Editing the sentence clears the last result.
    setSentence: (sentence: string) => update({ sentence, preview: null }),
    setLanguage: (language: string) => update({ language }),
    setProfile: (profileId: string) => update({ profileId }),
    run,
  };
}
