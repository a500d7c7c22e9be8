/** Window-wide handlers: the page's own uncaught errors become breadcrumbs; nothing is shown or stopped. */
import { breadcrumb } from '../observability/reporting';

export function installGlobalHandlers(target: Window = window): void {
  target.addEventListener('unhandledrejection', (event) => {
    console.error('[Quillory] Unhandled promise rejection:', event.reason);
    const reason = event.reason;
    const text = reason instanceof Error ? reason.message : reason == null ? '' : String(reason);
    breadcrumb('exception', 'window.unhandledrejection', { reason: text }, 'error');
  });
  target.addEventListener('error', (event) => {
    const message = event.error instanceof Error ? event.error.message : event.message;
    if (!event.error && !event.message) return;
    breadcrumb('exception', `window.error ${event.filename}:${event.lineno}`, { message }, 'error');
  });
}
