/** The two roads out for the page's reports and usage events; what may leave is decided natively. */
import { invoke } from './bridge';

export const relayCrashEnvelope = (envelope: string) => invoke<void>('plugin:crash-relay|envelope', { envelope });
export const relayCrashBreadcrumb = (breadcrumb: Record<string, unknown>) => invoke<void>('plugin:crash-relay|breadcrumb', { breadcrumb });

export interface AnalyticsInput {
  event: string;
  succeeded: boolean | null;
  screen: string | null;
}

export const sendAnalytics = (input: AnalyticsInput) => invoke<void>('capture_analytics', { input });
