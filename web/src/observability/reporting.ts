/**
 * The page's crash reporting: the client set up at load, and the reporting
 * functions the rest of the page calls. Each swallows its own failures, so
 * reporting never breaks its caller.
 */
import app from '../../context/app.json';
import { Client, type Breadcrumb, type Level, type Scope } from './client';
import { filteredRelayTransport, loadSanitizer, relayBreadcrumb } from './relay';

export type WindowClass = 'dashboard' | 'main' | 'unknown';

// The client insists on an endpoint of its usual form; the relay never uses it.
const PLACEHOLDER_DSN = 'https://public@127.0.0.1/0';

/** The window this page runs in, from the shell's metadata, else from the page address. */
export function inferWindowLabel(target: Window = window): WindowClass {
  try {
    const label = target.__QUILLORY_BRIDGE__?.windowLabel;
    if (typeof label === 'string' && label) return label === 'dashboard' ? 'dashboard' : 'main';
    return /dashboard/i.test(target.location.href) ? 'dashboard' : 'main';
  } catch {
    return 'unknown';
  }
}

/** The breadcrumb hook: filter, relay, and keep nothing in the client itself. */
export function relayBreadcrumbHook(windowClass: WindowClass) {
  return (crumb: Breadcrumb): null => {
    if (windowClass !== 'dashboard' && crumb.category === 'console' && crumb.level !== 'warning' && crumb.level !== 'error')
      return null;
    loadSanitizer().then(
      ({ breadcrumbRule }) => {
        const kept = breadcrumbRule(crumb);
        if (kept) void relayBreadcrumb(kept);
      },
      () => undefined,
    );
    return null;
  };
}

let client: Client | null = null;

const CONSOLE_LEVELS: Record<string, Level> = { debug: 'debug', info: 'info', log: 'info', warn: 'warning', error: 'error' };

function installConsoleBreadcrumbs(target: Client): void {
  for (const [method, level] of Object.entries(CONSOLE_LEVELS)) {
    const original = (console as unknown as Record<string, (...args: unknown[]) => void>)[method];
    (console as unknown as Record<string, unknown>)[method] = (...args: unknown[]) => {
      original.apply(console, args);
      try {
        target.addBreadcrumb({ category: 'console', level, message: args.map(String).join(' ') });
      } catch {
        // A breadcrumb never breaks the console.
      }
    };
  }
}

function installGlobalHandlers(target: Client, scope: Window): void {
  scope.addEventListener('error', (event) => {
    try {
      target.captureException(event.error ?? event.message, target.getScope(), false);
    } catch {
      // Reporting never breaks the page.
    }
  });
  scope.addEventListener('unhandledrejection', (event) => {
    try {
      target.captureException(event.reason, target.getScope(), false);
    } catch {
      // Reporting never breaks the page.
    }
  });
}

/** Sets the client up; runs before anything else of the page. */
export function startCrashReporting(target: Window = window): Client {
  const windowClass = inferWindowLabel(target);
  const dashboard = windowClass === 'dashboard';
  client = new Client({
    dsn: PLACEHOLDER_DSN,
    release: `quillory@${app.version}`,
    environment: import.meta.env.PROD ? 'production' : 'development',
    sampleRate: 1,
    tracesSampleRate: 0.05,
    tracing: dashboard,
    transport: filteredRelayTransport,
    beforeBreadcrumb: relayBreadcrumbHook(windowClass),
  });
  client.getScope().setTag('window.label', windowClass);
  installConsoleBreadcrumbs(client);
  installGlobalHandlers(client, target);
  if (dashboard) {
    const started = target.performance?.timeOrigin ?? Date.now();
    const send = () => client?.sendPageLoadTransaction(started, Date.now());
    if (target.document.readyState === 'complete') send();
    else target.addEventListener('load', send, { once: true });
  }
  (target as unknown as Record<string, unknown>).__QUILLORY_CRASH_REPORTS__ = api;
  return client;
}

export interface ReportOptions {
  category?: string;
  tags?: Record<string, string>;
  extras?: Record<string, unknown>;
  level?: Level;
}

function scoped(options: ReportOptions | undefined): Scope | null {
  if (!client) return null;
  const scope = client.getScope().clone();
  if (options?.category) scope.setTag('error.category', options.category);
  for (const [key, value] of Object.entries(options?.tags ?? {})) scope.setTag(key, value);
  for (const [key, value] of Object.entries(options?.extras ?? {})) scope.setExtra(key, value);
  if (options?.level) scope.setLevel(options.level);
  return scope;
}

export function captureException(error: unknown, options?: ReportOptions): string | undefined {
  try {
    const scope = scoped(options);
    return scope ? client?.captureException(error, scope) : undefined;
  } catch {
    return undefined;
  }
}

export function captureMessage(message: string, options?: ReportOptions): string | undefined {
  try {
    const scope = scoped(options);
    return scope ? client?.captureMessage(message, scope, options?.level ?? 'info') : undefined;
  } catch {
    return undefined;
  }
}

export function breadcrumb(category: string, message: string, data?: Record<string, unknown>, level: Level = 'info'): void {
  try {
    client?.addBreadcrumb({ category, message, data, level, timestamp: Date.now() / 1000 });
  } catch {
    // Reporting never breaks its caller.
  }
}

export function setTag(key: string, value: string): void {
  try {
    client?.getScope().setTag(key, value);
  } catch {
    // Reporting never breaks its caller.
  }
}

const api = { captureException, captureMessage, breadcrumb, setTag };
