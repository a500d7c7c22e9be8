/**
 * The road out for the page's reports: the shell's crash-report relay,
 * which hands them to the native client and its privacy filter. The first
 * failed call disables the relay for the rest of the page's life.
 *
 * The page's own filter carries the allow-list, the largest table of the
 * page: it is loaded with the first report, not with the entry both
 * windows share. Reports wait for it in the order they were made.
 */
import { relayCrashBreadcrumb, relayCrashEnvelope } from '../native/telemetry';
import type { Envelope } from './sanitize';

type Sanitizer = typeof import('./sanitize');
let sanitizer: Promise<Sanitizer> | null = null;

/** The filter, loaded once; a report that cannot be filtered is never sent. */
export function loadSanitizer(): Promise<Sanitizer> {
  sanitizer ??= import('./sanitize');
  return sanitizer;
}

let disabled = false;

export function relayDisabled(): boolean {
  return disabled;
}

/** For tests: a fresh page. */
export function resetRelay(): void {
  disabled = false;
}

function fail(what: string, error: unknown): void {
  disabled = true;
  console.error(`Crash report relay failed (${what}); page reports are off from now on:`, error);
}

export async function relayEnvelope(body: string): Promise<void> {
  if (disabled) return;
  try {
    await relayCrashEnvelope(body);
  } catch (error) {
    fail('envelope', error);
  }
}

export async function relayBreadcrumb(breadcrumb: Record<string, unknown>): Promise<void> {
  if (disabled) return;
  const filter = await loadSanitizer().catch(() => null);
  if (!filter) return;
  const { isIpcUrl } = filter;
  const data = breadcrumb.data as Record<string, unknown> | undefined;
  if (data && isIpcUrl(data.url)) return;
  try {
    await relayCrashBreadcrumb(breadcrumb);
  } catch (error) {
    fail('breadcrumb', error);
  }
}

export interface Transport {
  send(envelope: Envelope): Promise<{ statusCode?: number }>;
  flush(): Promise<boolean>;
}

/** Filters, then relays; the client always hears 200, so it neither retries nor buffers. */
export const filteredRelayTransport: Transport = {
  async send(envelope) {
    const filter = await loadSanitizer().catch(() => null);
    if (!filter) return {};
    const { sanitizeEnvelope, serializeEnvelope } = filter;
    const clean = sanitizeEnvelope(envelope);
    if (!clean) return {};
    await relayEnvelope(serializeEnvelope(clean));
    return { statusCode: 200 };
  },
  flush: async () => true,
};
