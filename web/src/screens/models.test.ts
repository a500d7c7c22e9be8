import { describe, expect, it } from 'vitest';
import { importWithRecovery, isChunkLoadError, CHUNK_RELOAD_KEY } from '../entry/lazyWithRetry';
import { availableLocalModelId, formatModelSize, modelPresentation } from './models';

const catalog = [
  { name: 'parakeet-v3', display_name: 'Parakeet v3', size_mb: 640, downloaded: false },
  { name: 'large-v3', display_name: 'Whisper Large v3', size_mb: 3100, downloaded: true },
];

describe('model texts', () => {
  it.each([
    [999, '999 MB'],
    [1000, '1.0 GB'],
    [1550, '1.6 GB'],
  ])('formatModelSize(%s) = %s', (mb, text) => expect(formatModelSize(mb)).toBe(text));

  it.each([
    [null, null, 'large-v3'],
    ['parakeet-v3', null, 'parakeet-v3'],
    ['not-listed', null, 'large-v3'],
    ['parakeet-v3', 'large-v3', 'large-v3'],
  ])('availableLocalModelId(preferred %s, chosen %s) = %s', (preferred, chosen, id) => {
    expect(availableLocalModelId(catalog, preferred, chosen)).toBe(id);
  });

  it('falls back to the first entry when nothing is downloaded, and to "" without a catalogue', () => {
    expect(availableLocalModelId([catalog[0]], 'x', null)).toBe('parakeet-v3');
    expect(availableLocalModelId([], 'x', null)).toBe('');
  });

  it('recommends the catalogue’s first entry and names unknown models Local', () => {
    expect(modelPresentation('parakeet-v3', catalog)).toMatchObject({ badge: '25 languages', tone: 'info', recommended: true });
    expect(modelPresentation('mystery', catalog)).toEqual({ badge: 'Local', tone: 'neutral', description: 'Speech recognition on your device.', recommended: false });
  });
});

describe('importWithRecovery', () => {
  const CHUNK = new TypeError('Failed to fetch dynamically imported module: app:///assets/Dashboard-x.js');
  function deps(reloaded = false) {
    const store = new Map<string, string>(reloaded ? [[CHUNK_RELOAD_KEY, '1']] : []);
    const storage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
      removeItem: (k: string) => void store.delete(k),
    } as Storage;
    const log = { reloads: 0, waits: [] as number[] };
    return { store, log, deps: { wait: async (ms: number) => void log.waits.push(ms), reload: () => void log.reloads++, storage: () => storage } };
  }
  const failing = (...outcomes: unknown[]) => {
    let i = 0;
    return async () => {
      const outcome = outcomes[i++];
      if (outcome instanceof Error) throw outcome;
      return outcome;
    };
  };

  it('retries a chunk failure once after 400 ms and clears the reload mark on success', async () => {
    const d = deps(true);
    await expect(importWithRecovery(failing(CHUNK, 'module'), d.deps)).resolves.toBe('module');
    expect(d.log.waits).toEqual([400]);
    expect(d.store.has(CHUNK_RELOAD_KEY)).toBe(false);
  });

  it('reloads the page once when the retry fails too, and never settles', async () => {
    const d = deps();
    let settled = false;
    void importWithRecovery(failing(CHUNK, CHUNK), d.deps).finally(() => (settled = true));
    await new Promise((r) => setTimeout(r, 0));
    expect(d.log.reloads).toBe(1);
    expect(d.store.get(CHUNK_RELOAD_KEY)).toBe('1');
    expect(settled).toBe(false);
  });

  it('after the reload, a chunk failing twice again reaches the error boundary', async () => {
    const d = deps(true);
    await expect(importWithRecovery(failing(CHUNK, CHUNK), d.deps)).rejects.toBe(CHUNK);
    expect(d.log.reloads).toBe(0);
  });

  it('passes any other failure on at once', async () => {
    const d = deps();
    const other = new Error('boom');
    await expect(importWithRecovery(failing(other), d.deps)).rejects.toBe(other);
    expect(d.log.waits).toEqual([]);
  });

  it.each([
    ['Importing a module script failed.', true],
    ['error loading dynamically imported module', true],
    ['Cannot read properties of undefined', false],
  ])('isChunkLoadError(%s) = %s', (message, chunk) => expect(isChunkLoadError(new Error(message))).toBe(chunk));
});
