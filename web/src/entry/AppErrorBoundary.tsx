/**
 * The last line of defence of the view tree: a crash screen in fixed
 * colours that renders without the theme, never a blank window.
 */
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { supportEmail } from '../auth/config';
import { openSupportEmail } from '../native/app';
import { nativeErrorMessage } from '../native/commands';
import { captureException } from '../observability/reporting';
import { isChunkLoadError } from './lazyWithRetry';

export async function emailSupport(): Promise<void> {
  try {
    await openSupportEmail();
  } catch {
    window.alert(`Email ${supportEmail} to report a problem.`);
  }
}

interface State {
  error: Error | null;
  componentStack: string;
  occurredAt: string | null;
  eventId: string | undefined;
}

const button = {
  border: 'none',
  borderRadius: 8,
  padding: '8px 14px',
  font: 'inherit',
  cursor: 'pointer',
} as const;

export class AppErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: '', occurredAt: null, eventId: undefined };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    // Something thrown that is no error shows its message, or the crash screen's own words: never "[object Object]".
    return { error: error instanceof Error ? error : new Error(nativeErrorMessage(error, '')), occurredAt: new Date().toISOString() };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    const componentStack = info.componentStack ?? '';
    console.error('[AppErrorBoundary] Uncaught renderer error:', error, componentStack);
    const eventId = captureException(error, {
      extras: { componentStack },
      tags: { 'error.boundary': 'app_root', 'error.category': isChunkLoadError(error) ? 'chunk-load' : 'ui' },
    });
    this.setState({ componentStack, eventId });
  }

  render() {
    const { error, componentStack, occurredAt } = this.state;
    if (!error) return this.props.children;
    const chunk = isChunkLoadError(error);
    const summary = `${error.name || 'Error'}: ${error.message || 'Unknown renderer error'}`;
    const details = (error.stack || summary) + (componentStack ? `\n\nComponent stack:\n${componentStack}` : '');
    return (
      <div
        data-crash-screen=""
        style={{
          position: 'fixed',
          inset: 0,
          background: '#0A0A0A',
          color: '#FAFAFA',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          fontFamily: 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif',
          padding: 24,
          overflow: 'auto',
        }}
      >
        <main style={{ background: '#141414', borderRadius: 14, maxWidth: 520, width: '100%', padding: 24, border: '1px solid rgba(255,255,255,0.1)' }}>
          <div style={{ color: '#FF6568', fontSize: 11, letterSpacing: 1.5, textTransform: 'uppercase', marginBottom: 8 }}>Renderer crash</div>
          <h1 style={{ fontSize: 20, margin: '0 0 8px' }}>
            {chunk ? 'Quillory could not load part of the UI.' : 'Quillory hit an unrecoverable UI error.'}
          </h1>
          <p style={{ color: '#A1A1A1', fontSize: 13, lineHeight: 1.5, margin: '0 0 16px' }}>
            {chunk
              ? 'A screen failed to load its code. Reloading usually fixes this; the background recording engine and your saved settings are unaffected.'
              : 'The renderer failed while the app was running. Reloading will restart the UI; the background recording engine and your saved settings are unaffected.'}
          </p>
          <pre style={{ fontFamily: 'ui-monospace, monospace', fontSize: 12, background: '#0A0A0A', padding: 10, borderRadius: 8, whiteSpace: 'pre-wrap', wordBreak: 'break-word', margin: '0 0 8px' }}>
            {summary}
          </pre>
          <p style={{ color: '#6E6E6E', fontSize: 11, margin: '0 0 16px' }}>
            {occurredAt ? `Captured at ${occurredAt}` : 'Renderer error captured'}
          </p>
          <div style={{ display: 'flex', gap: 8, marginBottom: 16 }}>
            <button type="button" style={{ ...button, background: 'rgba(255,255,255,0.08)', color: '#FAFAFA' }} onClick={() => void emailSupport()}>
              Email support
            </button>
            <button type="button" style={{ ...button, background: '#5C8FFF', color: '#FFFFFF' }} onClick={() => window.location.reload()}>
              Reload app
            </button>
          </div>
          <details>
            <summary style={{ cursor: 'pointer', fontSize: 12, color: '#A1A1A1' }}>Error details</summary>
            <pre style={{ fontFamily: 'ui-monospace, monospace', fontSize: 11, whiteSpace: 'pre-wrap', wordBreak: 'break-word', color: '#A1A1A1' }}>{details}</pre>
          </details>
        </main>
      </div>
    );
  }
}
