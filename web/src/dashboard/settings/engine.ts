/** The engine card's texts and figures that need no screen. */
import type { ModelOperation } from '../../native/records';
import { isEnglishOnlyLocalModel } from '../../screens/models';

export function switchPhaseLabel(phase: string | null | undefined, cloud = false): string {
  switch (phase) {
    case 'verifying':
      return cloud ? 'Checking cloud access...' : 'Verifying model files...';
    case 'loading':
      return 'Loading model into memory...';
    case 'waiting_for_recording':
      return 'Ready — switching after this dictation finishes...';
    case 'downloading':
      return 'Downloading model...';
    case 'committing':
      return 'Activating engine...';
    case 'draining':
      return 'Finishing model cleanup...';
    default:
      return 'Starting engine switch...';
  }
}

/** The download's share in percent: 0 without a total, never above 100. */
export function operationPercent(progress: ModelOperation['progress']): number {
  if (!progress || progress.total === 0) return 0;
  return Math.min(100, (progress.downloaded / progress.total) * 100);
}

export function localModelLanguageNote(id: string | null): string {
  if (!id) return 'Choose a local model below.';
  if (id === 'parakeet-v3') return '25 languages, auto-detected.';
  return isEnglishOnlyLocalModel(id) ? 'English only.' : 'Multilingual, auto-detected.';
}

export const isHeavyLocalModel = (id: string | null) => id === 'large-v3' || id === 'distil-large-v3.5';

export const STREAMING_MODEL = 'nemotron-streaming-en';

export const CLOUD_LANGUAGES: [string, string][] = [
  ['auto', 'Auto-detect'],
  ['en', 'English'],
  ['es', 'Spanish'],
  ['fr', 'French'],
  ['de', 'German'],
  ['it', 'Italian'],
  ['pt', 'Portuguese'],
  ['nl', 'Dutch'],
  ['pl', 'Polish'],
  ['ru', 'Russian'],
  ['tr', 'Turkish'],
  ['sv', 'Swedish'],
  ['no', 'Norwegian'],
  ['da', 'Danish'],
  ['fi', 'Finnish'],
  ['cs', 'Czech'],
  ['el', 'Greek'],
  ['he', 'Hebrew'],
  ['ar', 'Arabic'],
  ['hi', 'Hindi'],
  ['id', 'Indonesian'],
  ['ja', 'Japanese'],
  ['ko', 'Korean'],
  ['zh', 'Chinese (Simplified)'],
  ['zh-Hant', 'Chinese (Traditional)'],
  ['th', 'Thai'],
  ['vi', 'Vietnamese'],
  ['uk', 'Ukrainian'],
  ['ro', 'Romanian'],
  ['hu', 'Hungarian'],
  ['ca', 'Catalan'],
];

export const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);
