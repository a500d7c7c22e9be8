/** View chunks loaded on first render, with one retry and at most one page reload per session. */
import { lazy, type ComponentType } from 'react';

export const CHUNK_RELOAD_KEY = 'ql-chunk-load-reloaded';
export const CHUNK_RETRY_MS = 400;

const CHUNK_FAILURES = [
  'importing a module script failed',
  'failed to fetch dynamically imported module',
  'error loading dynamically imported module',
];

export function isChunkLoadError(error: unknown): boolean {
  const text = (error instanceof Error ? error.message : String(error)).toLowerCase();
  return CHUNK_FAILURES.some((failure) => text.includes(failure));
}

function session(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export interface RecoveryDeps {
  wait: (ms: number) => Promise<void>;
  reload: () => void;
  storage: () => Storage | null;
}

const DEFAULT_DEPS: RecoveryDeps = {
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  reload: () => window.location.reload(),
  storage: session,
};

export async function importWithRecovery<T>(importer: () => Promise<T>, deps: RecoveryDeps = DEFAULT_DEPS): Promise<T> {
  const loaded = (module: T) => {
    try {
      deps.storage()?.removeItem(CHUNK_RELOAD_KEY);
    } catch {
      // A storage failure does not stop the view.
    }
    return module;
  };
  try {
    return loaded(await importer());
  } catch (error) {
    if (!isChunkLoadError(error)) throw error;
  }
  await deps.wait(CHUNK_RETRY_MS);
  try {
    return loaded(await importer());
  } catch (error) {
    let reloaded = false;
    try {
      reloaded = deps.storage()?.getItem(CHUNK_RELOAD_KEY) === '1';
    } catch {
      reloaded = false;
    }
    if (!isChunkLoadError(error) || reloaded) throw error;
    try {
      deps.storage()?.setItem(CHUNK_RELOAD_KEY, '1');
    } catch {
      // Reload all the same.
    }
    deps.reload();
    return new Promise<T>(() => undefined);
  }
}

export function lazyWithRetry<P extends object>(importer: () => Promise<{ default: ComponentType<P> }>) {
  return lazy(() => importWithRecovery(importer));
}
