/**
 * The road out for the page's reports: the shell's crash-report relay,
 * which hands them to the native client and its privacy filter. The first
 * failed call disables the relay for the rest of the page's life.
 */
import { relayCrashBreadcrumb, relayCrashEnvelope } from '../native/telemetry';
import { isIpcUrl, sanitizeEnvelope, serializeEnvelope, type Envelope } from './sanitize';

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
    const clean = sanitizeEnvelope(envelope);
    if (!clean) return {};
    await relayEnvelope(serializeEnvelope(clean));
    return { statusCode: 200 };
  },
  flush: async () => true,
};
