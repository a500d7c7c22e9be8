/**
 * Checks of the native records the page keeps in its stores. Each check
 * looks only at the fields it names and never repairs a record: one bad
 * field refuses the whole reply.
 */
import type { NativeError } from './bridge';

export type Recovery = NativeError['recovery'];

export type TranscriptionTarget = { kind: 'local'; modelId: string } | { kind: 'cloud'; language: string | null };

export type ModelOperationState = 'running' | 'succeeded' | 'failed' | 'cancelled';
export type ModelOperationPhase =
  | 'downloading'
  | 'verifying'
  | 'loading'
  | 'waiting_for_recording'
  | 'committing'
  | 'draining';

export interface ModelOperation {
  id: string;
  requestId: string;
  state: ModelOperationState;
  phase: ModelOperationPhase;
  target: TranscriptionTarget;
  error: NativeError | null;
  progress: { downloaded: number; total: number } | null;
}

export type Readiness = 'unavailable' | 'initializing' | 'ready' | 'failed';

export interface TranscriptionSnapshot {
  revision: number;
  configuredTarget: TranscriptionTarget;
  preferredLocalModelId: string;
  preferredCloudLanguage: string | null;
  activeTarget: TranscriptionTarget | null;
  setupComplete: boolean;
  readiness: Readiness;
  operation: ModelOperation | null;
}

export type PillStyle = 'logo-and-text' | 'logo-only' | 'logo-only-monochrome';
export type WidgetVisibility = 'hidden' | 'recording' | 'always';

export interface PreferencesSnapshot {
  revision: number;
  pillStyle: PillStyle;
  widgetVisibility: WidgetVisibility;
  widgetLocked: boolean;
  followCursor: boolean;
  cursorFollowSupported: boolean;
  analyticsEnabled: boolean;
}

export type AuthStatus = 'idle' | 'loading' | 'authenticated' | 'unauthenticated' | 'error' | 'session_expired';

export interface AuthUser {
  id: string;
  email: string;
  emailVerified: boolean;
  roles: string[];
}

export interface AuthSnapshot {
  sessionGeneration: number;
  stateRevision: number;
  status: AuthStatus;
  isAuthenticated: boolean;
  hasRefreshToken: boolean;
  error: string | null;
  tokenExpiryMs: number | null;
  user: AuthUser | null;
}

export interface HistoryRecord {
  id: string;
  text: string;
  raw_text: string | null;
  timestamp: string;
  model: string | null;
  word_count: number;
  duration_seconds: number;
  transcription_ms: number | null;
  corrected_text?: string;
  corrected_at?: string;
  [field: string]: unknown;
}

export interface HistoryPage {
  revision: number;
  total: number;
  nextOffset: number | null;
  records: HistoryRecord[];
}

export interface StatisticsSnapshot {
  revision: number;
  streak: number;
  stats: {
    total_words: number;
    total_seconds: number;
    total_sessions: number;
    first_used: string | null;
    last_used: string | null;
  };
}

// The five elementary tests.
export const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;
export const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;
export const isText = (v: unknown): v is string => typeof v === 'string';
export const isTextOrNull = (v: unknown): v is string | null => v === null || isText(v);
export const isCountOrNull = (v: unknown): v is number | null => v === null || isCount(v);

/** A value is "in" a list when its string form is one of the listed strings. */
export const isIn = (v: unknown, list: readonly string[]): boolean => list.includes(String(v));

const RECOVERIES = ['retry', 'reauthenticate', 'resolve-locally', 'none'] as const;

export function isNativeError(v: unknown): v is NativeError {
  return isObject(v) && isText(v.code) && isText(v.message) && isIn(v.recovery, RECOVERIES);
}

export function isTranscriptionTarget(v: unknown): v is TranscriptionTarget {
  if (!isObject(v)) return false;
  if (v.kind === 'local') return isText(v.modelId);
  if (v.kind === 'cloud') return isTextOrNull(v.language);
  return false;
}

export const OPERATION_STATES = ['running', 'succeeded', 'failed', 'cancelled'] as const;
export const OPERATION_PHASES = [
  'downloading',
  'verifying',
  'loading',
  'waiting_for_recording',
  'committing',
  'draining',
] as const;

export function isModelOperation(v: unknown): v is ModelOperation {
  return (
    isObject(v) &&
    isText(v.id) &&
    isText(v.requestId) &&
    isIn(v.state, OPERATION_STATES) &&
    isIn(v.phase, OPERATION_PHASES) &&
    isTranscriptionTarget(v.target) &&
    (v.error === null || isNativeError(v.error)) &&
    (v.progress === null || (isObject(v.progress) && isCount(v.progress.downloaded) && isCount(v.progress.total)))
  );
}

export function isTranscriptionSnapshot(v: unknown): v is TranscriptionSnapshot {
  return (
    isObject(v) &&
    isCount(v.revision) &&
    isTranscriptionTarget(v.configuredTarget) &&
    isText(v.preferredLocalModelId) &&
    isTextOrNull(v.preferredCloudLanguage) &&
    (v.activeTarget === null || isTranscriptionTarget(v.activeTarget)) &&
    typeof v.setupComplete === 'boolean' &&
    isIn(v.readiness, ['unavailable', 'initializing', 'ready', 'failed']) &&
    (v.operation === null || isModelOperation(v.operation))
  );
}

export function isPreferencesSnapshot(v: unknown): v is PreferencesSnapshot {
  return (
    isObject(v) &&
    isCount(v.revision) &&
    isIn(v.pillStyle, ['logo-and-text', 'logo-only', 'logo-only-monochrome']) &&
    isIn(v.widgetVisibility, ['hidden', 'recording', 'always']) &&
    typeof v.widgetLocked === 'boolean' &&
    typeof v.followCursor === 'boolean' &&
    typeof v.cursorFollowSupported === 'boolean' &&
    typeof v.analyticsEnabled === 'boolean'
  );
}

export const AUTH_STATUSES = ['idle', 'loading', 'authenticated', 'unauthenticated', 'error', 'session_expired'] as const;

function isAuthUser(v: unknown): v is AuthUser {
  return (
    isObject(v) &&
    isText(v.id) &&
    isText(v.email) &&
    typeof v.emailVerified === 'boolean' &&
    Array.isArray(v.roles) &&
    v.roles.every(isText)
  );
}

export function isAuthSnapshot(v: unknown): v is AuthSnapshot {
  return (
    isObject(v) &&
    isCount(v.sessionGeneration) &&
    isCount(v.stateRevision) &&
    isIn(v.status, AUTH_STATUSES) &&
    typeof v.isAuthenticated === 'boolean' &&
    typeof v.hasRefreshToken === 'boolean' &&
    isTextOrNull(v.error) &&
    isCountOrNull(v.tokenExpiryMs) &&
    (v.user === null || isAuthUser(v.user))
  );
}

export function isHistoryRecord(v: unknown): v is HistoryRecord {
  return (
    isObject(v) &&
    isText(v.id) &&
    isText(v.text) &&
    isText(v.timestamp) &&
    isTextOrNull(v.raw_text) &&
    isTextOrNull(v.model) &&
    isCount(v.word_count) &&
    isCount(v.duration_seconds) &&
    isCountOrNull(v.transcription_ms)
  );
}

export function isHistoryPage(v: unknown): v is HistoryPage {
  return (
    isObject(v) &&
    isCount(v.revision) &&
    isCount(v.total) &&
    isCountOrNull(v.nextOffset) &&
    Array.isArray(v.records) &&
    v.records.every(isHistoryRecord)
  );
}

export function isStatisticsSnapshot(v: unknown): v is StatisticsSnapshot {
  if (!isObject(v) || !isObject(v.stats)) return false;
  const s = v.stats;
  return (
    isCount(v.revision) &&
    isCount(v.streak) &&
    isCount(s.total_words) &&
    isCount(s.total_seconds) &&
    isCount(s.total_sessions) &&
    isTextOrNull(s.first_used) &&
    isTextOrNull(s.last_used)
  );
}
