/** Well-formed native records for tests; each test changes what it is about. */
import type { AuthSnapshot, ModelOperation, PreferencesSnapshot, TranscriptionSnapshot } from '../native/records';

export const operation = (patch: Partial<ModelOperation> = {}): ModelOperation => ({
  id: 'op-1',
  requestId: 'req-1',
  state: 'running',
  phase: 'downloading',
  target: { kind: 'local', modelId: 'parakeet-v3' },
  error: null,
  progress: { downloaded: 10, total: 100 },
  ...patch,
});

export const transcription = (patch: Partial<TranscriptionSnapshot> = {}): TranscriptionSnapshot => ({
  revision: 1,
  configuredTarget: { kind: 'cloud', language: null },
  preferredLocalModelId: 'parakeet-v3',
  preferredCloudLanguage: null,
  activeTarget: null,
  setupComplete: true,
  readiness: 'ready',
  operation: null,
  ...patch,
});

export const preferences = (patch: Partial<PreferencesSnapshot> = {}): PreferencesSnapshot => ({
  revision: 1,
  pillStyle: 'logo-and-text',
  widgetVisibility: 'always',
  widgetLocked: false,
  followCursor: false,
  cursorFollowSupported: true,
  analyticsEnabled: true,
  ...patch,
});

export const USER = { id: 'user-1', email: 'ada@example.com', emailVerified: true, roles: ['member'] };

export const auth = (patch: Partial<AuthSnapshot> = {}): AuthSnapshot => ({
  sessionGeneration: 1,
  stateRevision: 1,
  status: 'authenticated',
  isAuthenticated: true,
  hasRefreshToken: true,
  error: null,
  tokenExpiryMs: 4_000_000_000_000,
  user: USER,
  ...patch,
});

export const signedOut = (patch: Partial<AuthSnapshot> = {}): AuthSnapshot =>
  auth({ status: 'unauthenticated', isAuthenticated: false, hasRefreshToken: false, tokenExpiryMs: null, user: null, ...patch });

export const historyRecord = (patch: Record<string, unknown> = {}) => ({
  id: 'h1',
  text: 'Hello world.',
  raw_text: 'hello world',
  timestamp: '2026-12-17T04:00:00Z',
  model: 'parakeet-v3',
  word_count: 2,
  duration_seconds: 1,
  transcription_ms: 120,
  ...patch,
});

export const historyPage = (patch: Record<string, unknown> = {}) => ({
  revision: 3,
  total: 1,
  nextOffset: null,
  records: [historyRecord()],
  ...patch,
});

export const statistics = (patch: Record<string, unknown> = {}) => ({
  revision: 1,
  streak: 2,
  stats: { total_words: 10, total_seconds: 5, total_sessions: 3, first_used: null, last_used: '2026-12-17' },
  ...patch,
});

/** The key listener's status as the native side reports it. */
export const listenerStatus = (patch: Record<string, unknown> = {}) => ({
  state: 'installed',
  last_error: null,
  hotkey_supported: true,
  paused: false,
  push_to_talk_key: 'Control+Alt',
  toggle_recording_key: 'Control+Shift+KeyR',
  ...patch,
});

/** The microphone state as the native side reports it. */
export const micState = (patch: Record<string, unknown> = {}) => ({
  devices: [] as { name: string; is_default: boolean }[],
  preferred_device_name: null as string | null,
  fallback_device_name: null as string | null,
  active_device_name: 'USB Mic' as string | null,
  active_device_is_default: true,
  preferred_device_available: true,
  fallback_device_available: true,
  using_fallback_profile: false,
  using_fallback_input: false,
  is_recording: false,
  error: null as string | null,
  ...patch,
});

/** A dictionary word as the native side sends it. */
export const vocabularyTerm = (id: string, patch: Record<string, unknown> = {}) => ({
  id,
  preferredSpelling: 'Quillory',
  category: null,
  scope: { language: null, profileId: null },
  enabled: true,
  recognitionHint: false,
  priority: false,
  createdAt: '2026-12-17T04:00:00Z',
  updatedAt: '2026-12-17T04:00:00Z',
  ...patch,
});

/** A dictionary correction as the native side sends it. */
export const vocabularyRule = (id: string, patch: Record<string, unknown> = {}) => ({
  id,
  termId: null as string | null,
  name: 'r',
  original: 'quill ory',
  replacement: 'Quillory',
  scope: { language: 'en', profileId: null },
  matchMode: 'literal',
  caseSensitive: false,
  protectStructuredText: true,
  enabled: true,
  provenance: 'user',
  createdAt: '2026-12-17T04:00:00Z',
  updatedAt: '2026-12-17T04:00:00Z',
  ...patch,
});
