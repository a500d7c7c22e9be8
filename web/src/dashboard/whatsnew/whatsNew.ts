/** When the release notes of the running version are shown: once, after an update, never on a fresh install. */
import changelog from './changelog.json';

export interface Highlight {
  title: string;
  description: string;
  icon?: string;
  tone?: string;
}
export interface ReleaseEntry {
  version: string;
  title: string;
  summary: string;
  highlights: Highlight[];
}

export const LAST_ACKNOWLEDGED_KEY = 'quillory_whats_new_last_acknowledged';
export const SEEN_PREFIX = 'quillory_whats_new_seen_';
export const ONBOARDING_KEY = 'quillory_onboarding_complete';

export const RELEASE_NOTES = changelog.entries as ReleaseEntry[];

/** The three leading whole numbers of a version; anything after them is ignored. */
export function parseSemver(version: string): [number, number, number] | null {
  const match = /^(\d+)\.(\d+)\.(\d+)/.exec(version);
  return match ? [Number(match[1]), Number(match[2]), Number(match[3])] : null;
}

export function isNewer(version: string, last: string | null | undefined): boolean {
  if (!last) return false;
  const a = parseSemver(version);
  const b = parseSemver(last);
  if (!a || !b) return false;
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] > b[i];
  return false;
}

export interface NotesStorage {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

/** The entry to show for version `running`, or null; a fresh install records the version as acknowledged. */
export function whatsNewToShow(running: string, storage: NotesStorage, entries: ReleaseEntry[] = RELEASE_NOTES): ReleaseEntry | null {
  const entry = entries.find((candidate) => candidate.version === running);
  if (!entry) return null;
  const read = (key: string) => {
    try {
      return storage.get(key);
    } catch {
      return null;
    }
  };
  let last = read(LAST_ACKNOWLEDGED_KEY);
  if (last === null && read(SEEN_PREFIX + running) === 'true') last = running;
  if (read(ONBOARDING_KEY) !== 'true') {
    acknowledge(running, storage);
    return null;
  }
  if (last === running) return null;
  if (last !== null && !isNewer(running, last)) return null;
  return entry;
}

export function acknowledge(version: string, storage: NotesStorage): void {
  try {
    storage.set(LAST_ACKNOWLEDGED_KEY, version);
  } catch {
    // Only the dialog's next decision depends on it.
  }
}

export const localNotesStorage: NotesStorage = {
  get: (key) => localStorage.getItem(key),
  set: (key, value) => localStorage.setItem(key, value),
};
