/**
 * A small error-tracking client for the page: scopes with tags and extra
 * data, exception and message events with stack frames, breadcrumbs, a
 * sampled page-load transaction, and envelopes handed to one transport.
 * No browser client of the service is packaged here, and the page's only
 * road out is the filtered relay, so the client is our own.
 */
import type { Envelope, Json } from './sanitize';
import type { Transport } from './relay';

export type Level = 'debug' | 'info' | 'warning' | 'error' | 'fatal';

export interface Breadcrumb {
  category?: string;
  message?: string;
  data?: Record<string, unknown>;
  level?: Level;
  type?: string;
  timestamp: number;
}

export interface ClientOptions {
  dsn: string;
  release: string;
  environment: string;
  sampleRate: number;
  tracesSampleRate: number;
  tracing: boolean;
  transport: Transport;
  beforeBreadcrumb: (crumb: Breadcrumb) => Breadcrumb | null;
  random?: () => number;
}

export class Scope {
  tags: Record<string, string> = {};
  extra: Record<string, unknown> = {};
  level: Level | undefined;
  breadcrumbs: Breadcrumb[] = [];

  clone(): Scope {
    const copy = new Scope();
    copy.tags = { ...this.tags };
    copy.extra = { ...this.extra };
    copy.level = this.level;
    copy.breadcrumbs = [...this.breadcrumbs];
    return copy;
  }
  setTag(key: string, value: string): void {
    this.tags[key] = value;
  }
  setExtra(key: string, value: unknown): void {
    this.extra[key] = value;
  }
  setLevel(level: Level): void {
    this.level = level;
  }
}

const hex = (bytes: number) => {
  const data = new Uint8Array(bytes);
  crypto.getRandomValues(data);
  return Array.from(data, (b) => b.toString(16).padStart(2, '0')).join('');
};
export const newEventId = () => hex(16);

interface Frame {
  filename: string;
  abs_path: string;
  function?: string;
  lineno?: number;
  colno?: number;
  in_app: boolean;
}

// "    at fn (url:1:2)", "    at url:1:2" (Chromium) and "fn@url:1:2" (WebKit).
const CHROMIUM_FRAME = /^\s*at (?:(.+?) \()?(.+?):(\d+):(\d+)\)?$/;
const WEBKIT_FRAME = /^(?:(.*?)@)?(.+?):(\d+):(\d+)$/;

/** Frames of an error's stack, outermost call first as the service expects. */
export function parseStack(stack: string | undefined): Frame[] {
  if (!stack) return [];
  const frames: Frame[] = [];
  for (const line of stack.split('\n')) {
    const match = CHROMIUM_FRAME.exec(line) ?? (line.includes('@') || /:\d+:\d+$/.test(line) ? WEBKIT_FRAME.exec(line.trim()) : null);
    if (!match) continue;
    const [, fn, file, lineno, colno] = match;
    const frame: Frame = {
      filename: file,
      abs_path: file,
      lineno: Number(lineno),
      colno: Number(colno),
      in_app: /\/assets\/[\w-]+\.js$/.test(file),
    };
    if (fn) frame.function = fn.replace(/^async /, '');
    frames.push(frame);
  }
  return frames.reverse();
}

export class Client {
  private readonly scope = new Scope();
  constructor(readonly options: ClientOptions) {}

  getScope(): Scope {
    return this.scope;
  }

  withScope<T>(fn: (scope: Scope) => T): T {
    return fn(this.scope.clone());
  }

  addBreadcrumb(crumb: Omit<Breadcrumb, 'timestamp'> & { timestamp?: number }): void {
    const full: Breadcrumb = { ...crumb, timestamp: crumb.timestamp ?? Date.now() / 1000 };
    const kept = this.options.beforeBreadcrumb(full);
    if (kept) this.scope.breadcrumbs = [...this.scope.breadcrumbs, kept].slice(-100);
  }

  captureException(error: unknown, scope: Scope = this.scope, handled = true): string | undefined {
    const err = error instanceof Error ? error : new Error(typeof error === 'string' ? error : String(error));
    return this.captureEvent(
      {
        level: scope.level ?? 'error',
        exception: {
          values: [
            {
              type: err.name || 'Error',
              value: err.message,
              mechanism: { type: 'generic', handled },
              stacktrace: { frames: parseStack(err.stack) as unknown as Json },
            },
          ],
        },
      },
      scope,
    );
  }

  captureMessage(message: string, scope: Scope = this.scope, level: Level = 'info'): string | undefined {
    return this.captureEvent({ level: scope.level ?? level, message }, scope);
  }

  /** The dashboard's page-load trace, sent for one load in twenty. */
  sendPageLoadTransaction(startMs: number, endMs: number, scope: Scope = this.scope): boolean {
    if (!this.options.tracing || this.random() >= this.options.tracesSampleRate) return false;
    const eventId = newEventId();
    this.send({
      header: { event_id: eventId, sent_at: new Date().toISOString() },
      items: [
        {
          header: { type: 'transaction' },
          payload: {
            type: 'transaction',
            event_id: eventId,
            transaction: 'pageload',
            platform: 'javascript',
            release: this.options.release,
            environment: this.options.environment,
            start_timestamp: startMs / 1000,
            timestamp: endMs / 1000,
            tags: scope.tags,
            contexts: { trace: { trace_id: hex(16), span_id: hex(8), op: 'pageload', status: 'ok' } },
            spans: [],
          },
        },
      ],
    });
    return true;
  }

  private random(): number {
    return (this.options.random ?? Math.random)();
  }

  private captureEvent(body: Record<string, Json>, scope: Scope): string | undefined {
    if (this.random() >= this.options.sampleRate) return undefined;
    const eventId = newEventId();
    const event: Record<string, Json> = {
      event_id: eventId,
      timestamp: Date.now() / 1000,
      platform: 'javascript',
      release: this.options.release,
      environment: this.options.environment,
      tags: scope.tags,
      extra: scope.extra as Record<string, Json>,
      breadcrumbs: scope.breadcrumbs as unknown as Json,
      ...body,
    };
    this.send({ header: { event_id: eventId, sent_at: new Date().toISOString() }, items: [{ header: { type: 'event' }, payload: event }] });
    return eventId;
  }

  private send(envelope: Envelope): void {
    this.options.transport.send(envelope).catch((error) => console.error('Crash report transport failed:', error));
  }
}
