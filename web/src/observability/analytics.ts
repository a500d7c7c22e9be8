/**
 * Usage analytics events of the page. The native side decides whether an
 * event leaves the machine (consent setting, rate limit); a failure here
 * is ignored and nobody waits for it.
 */
import { sendAnalytics } from '../native/telemetry';

export type AnalyticsEvent =
  | 'model_selection'
  | 'history_corrected'
  | 'dictionary_changed'
  | 'update_available'
  | 'update_install_started'
  | 'update_installed'
  | 'update_failed'
  | 'screen_viewed'
  | 'onboarding_completed';

export function captureAnalytics(
  event: AnalyticsEvent,
  succeeded: boolean | null = null,
  screen: string | null = null,
): void {
  try {
    void sendAnalytics({ event, succeeded, screen }).catch(() => undefined);
  } catch {
    // Analytics never reaches its caller.
  }
}

/** Runs `operation` and records whether it succeeded; its result or failure passes through. */
export async function trackOutcome<T>(event: AnalyticsEvent, operation: () => Promise<T>): Promise<T> {
  let result: T;
  try {
    result = await operation();
  } catch (error) {
    captureAnalytics(event, false);
    throw error;
  }
  captureAnalytics(event, true);
  return result;
}
