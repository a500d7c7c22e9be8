import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, it } from 'vitest';
import type { ModelOperation } from '../../native/records';
import { transcriptionStore } from '../../stores/transcription';
import { flush, installFakeNative, type FakeNative } from '../../testing/fakeNative';
import { operation, signedOut, transcription } from '../../testing/records';
import { ModelSettingsSection } from './ModelSettingsSection';

const CATALOG = [
  { name: 'parakeet-v3', display_name: 'Parakeet V3', size_mb: 640, downloaded: true },
  { name: 'large-v3', display_name: 'Whisper Large V3', size_mb: 3100, downloaded: true },
];
const REFUSAL = { code: 'MODEL_PREPARATION_FAILED', message: 'The downloaded model file does not match its published checksum.', recovery: 'retry' as const };

let native: FakeNative;
let root: Root;
let container: HTMLElement;
let revision = 1;

beforeEach(async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  native = installFakeNative();
  native.on('init_auth', null);
  native.on('get_auth_state', signedOut());
  native.on('get_models', CATALOG);
  native.on('get_window_label', 'dashboard');
  native.on('check_session', signedOut());
  native.on('get_transcription_snapshot', transcription({ revision, configuredTarget: { kind: 'local', modelId: 'parakeet-v3' } }));
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(createElement(ModelSettingsSection)));
  await act(async () => flush());
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  transcriptionStore.dispose();
  native.uninstall();
});

async function finish(patch: Partial<ModelOperation>) {
  revision += 1;
  const snapshot = transcription({ revision, configuredTarget: { kind: 'local', modelId: 'parakeet-v3' }, operation: operation({ id: `op-${revision}`, ...patch }) });
  await act(async () => {
    native.emit('transcription-state-changed', snapshot);
    await flush();
  });
}

const row = (name: string) => document.querySelector<HTMLButtonElement>(`[role="radio"][aria-label="${name}"]`)!;
const description = (name: string) => document.getElementById(row(name).getAttribute('aria-describedby') ?? '')?.textContent ?? null;

it("a refused model's row says why, and only that row", async () => {
  await finish({ state: 'failed', phase: 'verifying', target: { kind: 'local', modelId: 'large-v3' }, error: REFUSAL, progress: null });
  expect(description('Whisper Large V3')).toBe(REFUSAL.message);
  expect(row('Whisper Large V3').textContent).toContain(REFUSAL.message);
  expect(description('Parakeet V3')).toBeNull();

  // The next attempt replaces the old refusal; outcomes without one show nothing.
  const cases: [string, Partial<ModelOperation>][] = [
    ['a new attempt running', { state: 'running', target: { kind: 'local', modelId: 'large-v3' } }],
    ['a cancelled attempt', { state: 'cancelled', target: { kind: 'local', modelId: 'large-v3' }, error: REFUSAL }],
    ['a failed cloud switch', { state: 'failed', target: { kind: 'cloud', language: null }, error: REFUSAL }],
    ['a failure without an error', { state: 'failed', target: { kind: 'local', modelId: 'large-v3' }, error: null }],
  ];
  for (const [what, patch] of cases) {
    await finish(patch);
    expect(container.textContent, what).not.toContain(REFUSAL.message);
  }
});

it('a model whose files failed their check offers to download it again, and doing so selects it', async () => {
  const damaged = {
    code: 'MODEL_FILES_DAMAGED',
    message: 'Whisper Large V3 could not be loaded: its files failed the integrity check (Model SHA-256 mismatch for ggml-large-v3.bin). Select it to download it again.',
    recovery: 'retry' as const,
  };
  await finish({ state: 'failed', phase: 'verifying', target: { kind: 'local', modelId: 'large-v3' }, error: damaged, progress: null });
  const rowOf = (name: string) => row(name).parentElement!;
  expect(description('Whisper Large V3')).toBe(damaged.message);
  expect(rowOf('Whisper Large V3').textContent).not.toContain('Downloaded');
  expect(rowOf('Parakeet V3').textContent).toContain('Downloaded');

  native.on('select_transcription_target', (args: { request: { requestId: string; target: unknown } }) =>
    transcription({ revision: ++revision, operation: operation({ id: args.request.requestId, requestId: args.request.requestId, target: args.request.target as never }) }),
  );
  const again = document.querySelector<HTMLButtonElement>('button[aria-label="Download Whisper Large V3 again"]')!;
  await act(async () => {
    again.click();
    await flush();
  });
  expect(native.callsOf('select_transcription_target').map((a) => (a.request as { target: unknown }).target)).toEqual([{ kind: 'local', modelId: 'large-v3' }]);
});
