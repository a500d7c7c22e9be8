/**
 * The page's allow-list filter for crash reports: every envelope and
 * breadcrumb is rebuilt from the allow-list before it reaches the native
 * relay, whose own privacy filter then decides again. Fields not named
 * here are never copied.
 */
import POLICY from 'virtual:telemetry-policy';
import app from '../../context/app.json';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
type JsonObject = { [key: string]: Json };

export const REDACTED = '[redacted]';
export const FALLBACK_MESSAGE = 'Quillory diagnostic';

const MAX_DATA_ENTRIES = 128;
const MAX_EXCEPTIONS = 16;
const MAX_THREADS = 32;
const MAX_BREADCRUMBS = 200;
const MAX_SPANS = 256;
const MAX_FRAMES = 128;
const MAX_TIME_MS = 8.64e15;

const LABELS = new Set([...POLICY.labels, ...POLICY.values]);
const KEYS = new Set(POLICY.keys);
const SOURCES = new Set(POLICY.sources);
const FUNCTIONS = new Set(POLICY.functions);

const SPAN_STATUSES = new Set([
  'ok',
  'deadline_exceeded',
  'unauthenticated',
  'permission_denied',
  'not_found',
  'resource_exhausted',
  'invalid_argument',
  'unimplemented',
  'unavailable',
  'internal_error',
  'unknown_error',
  'cancelled',
  'already_exists',
  'failed_precondition',
  'aborted',
  'out_of_range',
  'data_loss',
]);

// Hosts whose origin may appear in a report: the machine itself, the
// shell's page host and the maker's three service hosts.
const ALLOWED_HOSTS = new Set([
  app.hosts.api,
  app.hosts.webSite,
  app.hosts.webApp,
  'quillory.localhost',
  'localhost',
  '127.0.0.1',
]);

const RELEASE = /^(?:quillory@)?\d+\.\d+\.\d+$/;
const IDENTIFIER = /^[0-9a-fA-F-]{16,64}$/;
const TIMESTAMP_TEXT = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{1,9})?Z$/;
const PAGE_ASSET = /^(?:quillory-app:\/\/localhost|https?:\/\/quillory\.localhost|app:\/)(\/assets\/[A-Za-z0-9_-]+\.js)$/;

const isObject = (v: unknown): v is JsonObject => typeof v === 'object' && v !== null && !Array.isArray(v);
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export const isRelease = (v: unknown): v is string => typeof v === 'string' && v.length <= 40 && RELEASE.test(v);
export const isIdentifier = (v: unknown): v is string => typeof v === 'string' && IDENTIFIER.test(v);
export const isTimestamp = (v: unknown): v is number | string =>
  isFiniteNumber(v) || (typeof v === 'string' && TIMESTAMP_TEXT.test(v));

export function labelRule(v: unknown): string {
  return typeof v === 'string' && LABELS.has(v) ? v : REDACTED;
}

export function urlRule(text: string): string {
  try {
    const url = new URL(text);
    if ((url.protocol === 'http:' || url.protocol === 'https:') && ALLOWED_HOSTS.has(url.hostname)) return url.origin;
  } catch {
    // An unreadable URL is as private as any other.
  }
  return REDACTED;
}

export function dataRule(value: unknown): JsonObject {
  const out: JsonObject = {};
  if (!isObject(value)) return out;
  const entries = Object.entries(value).slice(0, MAX_DATA_ENTRIES);
  for (const [key, entry] of entries) {
    if (!KEYS.has(key)) continue;
    const range = Object.hasOwn(POLICY.diagnosticNumbers, key) ? POLICY.diagnosticNumbers[key] : undefined;
    const allowed = Object.hasOwn(POLICY.diagnosticEnums, key) ? POLICY.diagnosticEnums[key] : undefined;
    if (range) {
      if (isFiniteNumber(entry) && entry >= range[0] && entry <= range[1]) out[key] = entry;
    } else if (allowed) {
      if (typeof entry === 'string' && allowed.includes(entry)) out[key] = entry;
    } else if (isFiniteNumber(entry) || typeof entry === 'boolean') {
      out[key] = entry;
    } else if (typeof entry === 'string') {
      out[key] = key === 'app.version' && isRelease(entry) ? entry : labelRule(entry);
    }
  }
  if (typeof value.url === 'string') out.url = urlRule(value.url);
  return out;
}

/** The shell's own command traffic, which is never reported. */
export function isIpcUrl(url: unknown): boolean {
  if (typeof url !== 'string') return false;
  if (url.startsWith('ipc://')) return true;
  try {
    const parsed = new URL(url);
    return (parsed.protocol === 'http:' || parsed.protocol === 'https:') && parsed.hostname === 'ipc.localhost';
  } catch {
    return false;
  }
}

export function breadcrumbRule(crumb: unknown): JsonObject | null {
  if (!isObject(crumb)) return null;
  if (isObject(crumb.data) && isIpcUrl(crumb.data.url)) return null;
  const out: JsonObject = {};
  if (isTimestamp(crumb.timestamp)) out.timestamp = crumb.timestamp;
  for (const key of ['type', 'category', 'level', 'message'] as const)
    if (crumb[key] !== undefined) out[key] = labelRule(crumb[key]);
  if (crumb.data !== undefined) out.data = dataRule(crumb.data);
  return out;
}

function frameRule(frame: unknown): JsonObject | null {
  if (!isObject(frame)) return null;
  const out: JsonObject = {};
  if (isFiniteNumber(frame.lineno)) out.lineno = frame.lineno;
  if (isFiniteNumber(frame.colno)) out.colno = frame.colno;
  if (typeof frame.in_app === 'boolean') out.in_app = frame.in_app;
  const path = typeof frame.abs_path === 'string' ? frame.abs_path : frame.filename;
  if (typeof path === 'string') {
    const asset = path.length <= 300 ? PAGE_ASSET.exec(path) : null;
    if (asset) {
      out.filename = out.abs_path = 'app://' + asset[1];
    } else {
      const last = path.split(/[\\/]/).pop() ?? '';
      out.filename = SOURCES.has(last) ? last : '<application>';
    }
  }
  if (typeof frame.function === 'string') {
    const name = frame.function.split('::').pop() ?? '';
    if (FUNCTIONS.has(name)) out.function = name;
  }
  return out;
}

function stacktraceRule(stacktrace: unknown): JsonObject | undefined {
  if (!isObject(stacktrace) || !Array.isArray(stacktrace.frames)) return undefined;
  const frames = stacktrace.frames.slice(0, MAX_FRAMES).map(frameRule).filter((f): f is JsonObject => f !== null);
  return { frames };
}

/** A time as milliseconds since the epoch, or null when it is not a sound time. */
function timeMs(value: unknown): number | null {
  let ms: number;
  if (typeof value === 'number') ms = value * 1000;
  else if (typeof value === 'string') ms = Date.parse(value);
  else return null;
  return Number.isFinite(ms) && ms >= 0 && ms <= MAX_TIME_MS ? ms : null;
}

function spanRule(span: unknown): JsonObject | null {
  if (!isObject(span)) return null;
  const out: JsonObject = {};
  for (const key of ['trace_id', 'span_id', 'parent_span_id'] as const)
    if (isIdentifier(span[key])) out[key] = span[key];
  for (const key of ['op', 'description'] as const) if (span[key] !== undefined) out[key] = labelRule(span[key]);
  if (typeof span.status === 'string' && SPAN_STATUSES.has(span.status)) out.status = span.status;
  for (const key of ['timestamp', 'start_timestamp'] as const) if (isTimestamp(span[key])) out[key] = span[key];
  if (span.data !== undefined) out.data = dataRule(span.data);
  return out;
}

/** A span of a transaction with sound times, its end normalized; null drops it. */
function timedSpan(span: unknown): JsonObject | null {
  if (!isObject(span)) return null;
  const end = timeMs(span.timestamp);
  const start = timeMs(span.start_timestamp);
  if (end === null || start === null || end < start) return null;
  const out = spanRule(span);
  if (!out) return null;
  out.timestamp = new Date(end).toISOString();
  return out;
}

function eventMessage(event: JsonObject): string {
  const tags = isObject(event.tags) ? event.tags : {};
  const candidates = [
    typeof event.message === 'string' ? event.message : isObject(event.logentry) ? event.logentry.message : undefined,
    tags['ux.failure_kind'],
    tags.command,
  ];
  for (const candidate of candidates) if (typeof candidate === 'string' && LABELS.has(candidate)) return candidate;
  return FALLBACK_MESSAGE;
}

/** The event rule: a new event built from the allow-listed parts of `event`. */
export function sanitizeEvent(event: JsonObject): JsonObject {
  const out: JsonObject = {};
  if (isIdentifier(event.event_id)) out.event_id = event.event_id;
  if (isTimestamp(event.timestamp)) out.timestamp = event.timestamp;
  if (isTimestamp(event.start_timestamp)) out.start_timestamp = event.start_timestamp;
  if (event.type === 'transaction') out.type = 'transaction';
  for (const key of ['platform', 'level', 'environment', 'dist', 'transaction'] as const)
    if (event[key] !== undefined) out[key] = labelRule(event[key]);
  if (isRelease(event.release)) out.release = event.release;
  if (event.tags !== undefined) out.tags = dataRule(event.tags);
  const message = eventMessage(event);
  out.message = message;
  if (event.logentry !== undefined) out.logentry = { message };
  if (event.extra !== undefined) out.extra = dataRule(event.extra);
  if (isObject(event.exception) && Array.isArray(event.exception.values)) {
    out.exception = {
      values: event.exception.values.slice(0, MAX_EXCEPTIONS).map((value) => {
        const exception: JsonObject = { type: isObject(value) && value.type !== undefined ? labelRule(value.type) : 'Error', value: message };
        if (isObject(value)) {
          if (isObject(value.mechanism) && typeof value.mechanism.handled === 'boolean')
            exception.mechanism = { type: 'generic', handled: value.mechanism.handled };
          const stacktrace = stacktraceRule(value.stacktrace);
          if (stacktrace) exception.stacktrace = stacktrace;
        }
        return exception;
      }),
    };
  }
  const stacktrace = stacktraceRule(event.stacktrace);
  if (stacktrace) out.stacktrace = stacktrace;
  if (isObject(event.threads) && Array.isArray(event.threads.values)) {
    out.threads = {
      values: event.threads.values.slice(0, MAX_THREADS).map((thread) => {
        const kept: JsonObject = {};
        if (!isObject(thread)) return kept;
        const threadStack = stacktraceRule(thread.stacktrace);
        if (threadStack) kept.stacktrace = threadStack;
        if (isFiniteNumber(thread.id)) kept.id = thread.id;
        if (typeof thread.crashed === 'boolean') kept.crashed = thread.crashed;
        if (typeof thread.current === 'boolean') kept.current = thread.current;
        return kept;
      }),
    };
  }
  const crumbs = Array.isArray(event.breadcrumbs)
    ? event.breadcrumbs
    : isObject(event.breadcrumbs) && Array.isArray(event.breadcrumbs.values)
      ? event.breadcrumbs.values
      : null;
  if (crumbs)
    out.breadcrumbs = crumbs.slice(0, MAX_BREADCRUMBS).map(breadcrumbRule).filter((c): c is JsonObject => c !== null);
  if (isObject(event.request)) {
    const request: JsonObject = {};
    if (typeof event.request.url === 'string') request.url = urlRule(event.request.url);
    if (event.request.method !== undefined) request.method = labelRule(event.request.method);
    out.request = request;
  }
  if (isObject(event.contexts) && isObject(event.contexts.trace)) {
    const trace = spanRule(event.contexts.trace) ?? {};
    out.contexts = { trace: { ...trace, type: 'trace' } };
  }
  if (Array.isArray(event.spans))
    out.spans = event.spans.slice(0, MAX_SPANS).map(spanRule).filter((s): s is JsonObject => s !== null);
  return out;
}

function sanitizeTransaction(event: JsonObject): JsonObject | null {
  const end = timeMs(event.timestamp);
  const start = isFiniteNumber(event.start_timestamp) ? timeMs(event.start_timestamp) : null;
  if (end === null || start === null || end < start) return null;
  const out = sanitizeEvent(event);
  out.timestamp = new Date(end).toISOString();
  out.spans = Array.isArray(event.spans)
    ? event.spans.slice(0, MAX_SPANS).map(timedSpan).filter((s): s is JsonObject => s !== null)
    : [];
  return out;
}

export interface EnvelopeItem {
  header: JsonObject;
  payload: Json;
}

export interface Envelope {
  header: JsonObject;
  items: EnvelopeItem[];
}

/** The filtered copy of an envelope, or null when nothing of it may leave. */
export function sanitizeEnvelope(envelope: Envelope): Envelope | null {
  const header: JsonObject = {};
  if (isIdentifier(envelope.header.event_id)) header.event_id = envelope.header.event_id;
  if (isTimestamp(envelope.header.sent_at)) header.sent_at = envelope.header.sent_at;
  const items: EnvelopeItem[] = [];
  for (const item of envelope.items) {
    const type = item.header.type;
    if ((type !== 'event' && type !== 'transaction') || !isObject(item.payload)) continue;
    const payload = type === 'transaction' ? sanitizeTransaction(item.payload) : sanitizeEvent(item.payload);
    if (payload) items.push({ header: { type }, payload });
  }
  return items.length > 0 ? { header, items } : null;
}

/** The envelope's wire form: header line, then each item's header and payload lines. */
export function serializeEnvelope(envelope: Envelope): string {
  const lines = [JSON.stringify(envelope.header)];
  for (const item of envelope.items) {
    lines.push(JSON.stringify(item.header));
    lines.push(JSON.stringify(item.payload));
  }
  return lines.join('\n') + '\n';
}
