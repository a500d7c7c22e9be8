import { describe, expect, it } from 'vitest';
import { transcription } from '../../testing/records';
import { averagePace, dictationReadiness, engineLabel, formatSpeakingTime, prettyModel, type PttListenerStatus } from './readiness';

const listener = (patch: Partial<PttListenerStatus> = {}): PttListenerStatus => ({
  state: 'installed',
  last_error: null,
  hotkey_supported: true,
  paused: false,
  push_to_talk_key: 'Control+Alt',
  toggle_recording_key: null,
  ...patch,
});

const ready = transcription({ readiness: 'ready', activeTarget: { kind: 'local', modelId: 'parakeet-v3' } });

describe('dictationReadiness', () => {
  it.each([
    ['status not loaded yet', { loaded: false, status: null, snapshot: ready }, 'neutral', 'Checking your setup'],
    ['a failed status read', { loaded: true, status: null, snapshot: ready }, 'warning', 'Setup status unavailable'],
    ['a listener error comes before a pause', { loaded: true, status: listener({ last_error: 'x', paused: true }), snapshot: ready }, 'danger', 'Shortcut needs attention'],
    ['an empty error text is no error', { loaded: true, status: listener({ last_error: '' }), snapshot: ready }, 'success', 'Ready to dictate'],
    ['an unsupported key with a key set', { loaded: true, status: listener({ hotkey_supported: false }), snapshot: ready }, 'warning', 'Shortcut unavailable'],
    ['a paused listener', { loaded: true, status: listener({ paused: true }), snapshot: ready }, 'warning', 'Listener paused'],
    ['no push-to-talk key', { loaded: true, status: listener({ push_to_talk_key: null }), snapshot: ready }, 'warning', 'Hold-to-talk is not set'],
    ['a listener not installed', { loaded: true, status: listener({ state: 'starting' }), snapshot: ready }, 'warning', 'Shortcut is not active'],
    ['no transcription snapshot yet', { loaded: true, status: listener(), snapshot: null }, 'neutral', 'Loading your model'],
    ['a model still loading', { loaded: true, status: listener(), snapshot: transcription({ readiness: 'initializing' }) }, 'neutral', 'Loading your model'],
    ['ready without an active engine', { loaded: true, status: listener(), snapshot: transcription({ readiness: 'ready', activeTarget: null }) }, 'warning', 'Engine not ready'],
    ['a failed engine', { loaded: true, status: listener(), snapshot: transcription({ readiness: 'failed', activeTarget: { kind: 'cloud', language: null } }) }, 'warning', 'Engine not ready'],
    ['everything in place', { loaded: true, status: listener(), snapshot: ready }, 'success', 'Ready to dictate'],
  ])('%s: %s "%s"', (_what, input, tone, title) => {
    expect(dictationReadiness(input)).toMatchObject({ tone, title });
  });
});

describe('figures and labels', () => {
  it.each([
    ['large-v3-turbo', 'Large v3 Turbo'],
    ['parakeet-unified-en', 'Parakeet Unified En'],
    ['distil-large-v3.5', 'Distil Large v3.5'],
    ['whisper_base_V2', 'Whisper Base v2'],
    ['vosk-small', 'Vosk Small'],
  ])('prettyModel(%s) is %s', (id, label) => expect(prettyModel(id)).toBe(label));

  it.each([
    ['no snapshot', null, 'Choosing an engine'],
    ['the active local model', transcription({ activeTarget: { kind: 'local', modelId: 'distil-large-v3.5' } }), 'Local · Distil Large v3.5'],
    ['the configured target without an active one', transcription({ activeTarget: null, configuredTarget: { kind: 'local', modelId: 'large-v3' } }), 'Local · Large v3'],
    ['cloud with a language', transcription({ activeTarget: { kind: 'cloud', language: 'de' } }), 'Cloud · de'],
    ['cloud without one', transcription({ activeTarget: { kind: 'cloud', language: null } }), 'Cloud'],
  ])('engineLabel with %s', (_what, snapshot, label) => expect(engineLabel(snapshot)).toBe(label));

  it.each([
    [0, '0s'],
    [59, '59s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h 0m'],
    [3900, '1h 5m'],
    [90_061, '25h 1m'],
  ])('formatSpeakingTime(%i) is %s', (seconds, text) => expect(formatSpeakingTime(seconds)).toBe(text));

  it.each([
    [150, 120, 75],
    [150, 0, 0],
    [1, 120, 1], // 0.5 rounds up
    [1, 121, 0],
    [0, 60, 0],
  ])('%i words in %i s give %i wpm', (words, seconds, pace) => expect(averagePace(words, seconds)).toBe(pace));
});
