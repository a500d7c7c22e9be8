/** Texts and small functions of the local speech models, shared by the model picker and the settings. */
import type { TranscriptionSnapshot } from '../native/records';
import type { Tone } from '../ui/tones';

export interface CatalogEntry {
  name: string;
  display_name: string;
  size_mb: number;
  downloaded: boolean;
}

const PRESENTATION: Record<string, { badge: string; tone: Tone; description: string }> = {
  'nemotron-streaming-en': {
    badge: 'Experimental',
    tone: 'info',
    description: 'English dictation decoded as you speak. Final text is pasted after release.',
  },
  'parakeet-v3': { badge: '25 languages', tone: 'info', description: 'Fast dictation in 25 European languages, including English.' },
  'parakeet-unified-en': { badge: 'English only', tone: 'info', description: 'English dictation with built-in punctuation and casing.' },
  'large-v3-turbo': { badge: 'Multilingual', tone: 'info', description: 'Compact Whisper model with broad language coverage.' },
  'distil-large-v3.5': { badge: 'English only', tone: 'info', description: 'English specialist; smaller than full Whisper Large v3.' },
  'large-v3': { badge: 'Full size', tone: 'neutral', description: 'Full multilingual Whisper model; needs more memory and time.' },
};

export function modelPresentation(id: string, catalog: CatalogEntry[]) {
  const known = Object.hasOwn(PRESENTATION, id) ? PRESENTATION[id] : null;
  return {
    badge: known?.badge ?? 'Local',
    tone: known?.tone ?? ('neutral' as Tone),
    description: known?.description ?? 'Speech recognition on your device.',
    recommended: catalog.length > 0 && catalog[0].name === id,
  };
}

export function formatModelSize(megabytes: number): string {
  return megabytes >= 1000 ? `${(megabytes / 1000).toFixed(1)} GB` : `${megabytes} MB`;
}

const ENGLISH_ONLY = ['nemotron-streaming-en', 'parakeet-unified-en', 'distil-large-v3.5', 'distillargev35'];

export function isEnglishOnlyLocalModel(id: string): boolean {
  return ENGLISH_ONLY.includes(id.toLowerCase());
}

export function availableLocalModelId(catalog: CatalogEntry[], preferred: string | null | undefined, chosen: string | null | undefined): string {
  for (const id of [chosen, preferred]) if (id && catalog.some((entry) => entry.name === id)) return id;
  return catalog.find((entry) => entry.downloaded)?.name ?? catalog[0]?.name ?? '';
}

export function isLocalModelReady(snapshot: TranscriptionSnapshot | null, catalog: CatalogEntry[], id: string): boolean {
  return (
    snapshot?.readiness === 'ready' &&
    snapshot.activeTarget?.kind === 'local' &&
    snapshot.activeTarget.modelId === id &&
    catalog.some((entry) => entry.name === id && entry.downloaded)
  );
}

export function cloudLanguageValue(snapshot: TranscriptionSnapshot): string {
  return snapshot.preferredCloudLanguage ?? 'auto';
}

export function isModelInUse(snapshot: TranscriptionSnapshot, id: string): boolean {
  const local = (target: TranscriptionSnapshot['activeTarget']) => target?.kind === 'local' && target.modelId === id;
  return local(snapshot.configuredTarget) || local(snapshot.activeTarget);
}

/** Why the last operation on a local model refused it, and whether its files are on disk but damaged. */
export interface ModelRefusal {
  modelId: string;
  message: string;
  /** Selecting the model fetches its files again. */
  damaged: boolean;
}

/**
 * The refusal the snapshot's last operation carries, if it failed on a
 * local model: such a model may still be listed as downloaded (its files
 * are there, only their check failed) but never turns active, so its row
 * says why.
 */
export function modelRefusal(snapshot: TranscriptionSnapshot | null): ModelRefusal | null {
  const operation = snapshot?.operation;
  if (operation?.state !== 'failed' || operation.target.kind !== 'local' || !operation.error) return null;
  return { modelId: operation.target.modelId, message: operation.error.message, damaged: operation.error.code === 'MODEL_FILES_DAMAGED' };
}
