/** The two overlays above the dashboard: session expired, and update required. */
import { ExternalLink, Loader2, RefreshCw } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import app from '../../context/app.json';
import { invoke } from '../native/bridge';
import { openUrl } from '../native/shell';
import { Button } from '../ui/Button';
import { Panel } from '../ui/Panel';

export function SessionExpiredOverlay({ message, waiting, onSignIn }: { message: string | null; waiting: boolean; onSignIn: () => Promise<unknown> }) {
  const [busy, setBusy] = useState(false);
  const pending = waiting || busy;
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/50" role="dialog" aria-modal="true">
      <Panel className="flex w-[320px] flex-col gap-3 p-5">
        <h2 className="text-heading font-semibold">{waiting ? 'Waiting for sign in' : 'Session expired'}</h2>
        <p className="text-body text-text-secondary">
          {waiting ? 'Finish signing in in your browser to continue.' : message || 'Your session ended. Sign in again to pick up where you left off.'}
        </p>
        <Button
          className="w-full"
          disabled={pending}
          onClick={() => {
            setBusy(true);
            onSignIn()
              .catch(() => undefined)
              .finally(() => setBusy(false));
          }}
        >
          {pending ? <Loader2 className="animate-spin" /> : <RefreshCw />}
          {pending ? 'Opening browser…' : 'Sign in again'}
        </Button>
      </Panel>
    </div>
  );
}

export interface AppUpdateState {
  required?: boolean;
  currentVersion?: string;
  minimumVersion?: string | null;
}

export const UPDATE_POLL_MS = 30_000;

export function updateRequiredText(state: AppUpdateState, current: string): string {
  const minimum = state.minimumVersion ? `v${state.minimumVersion}` : 'a newer version';
  return `Quillory v${current} can't connect reliably. Update to ${minimum} or newer to keep shipping.`;
}

export function UpdateRequiredOverlay() {
  const [state, setState] = useState<AppUpdateState | null>(null);
  const [opening, setOpening] = useState(false);
  const openingRef = useRef(false);
  useEffect(() => {
    let active = true;
    const read = () =>
      invoke<AppUpdateState>('get_app_update_state').then(
        (answer) => active && setState(answer),
        () => undefined,
      );
    void read();
    const timer = setInterval(read, UPDATE_POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, []);
  if (!state?.required) return null;
  const current = state.currentVersion ?? app.version;
  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/60" role="alertdialog" aria-modal="true">
      <Panel className="flex w-[360px] flex-col gap-3 p-5">
        <h2 className="flex items-center gap-2 text-heading font-semibold">
          <span className="size-2 rounded-full bg-warning" />
          Update required
        </h2>
        <p className="text-body text-text-secondary">{updateRequiredText(state, current)}</p>
        <Button
          size="lg"
          className="w-full"
          disabled={opening}
          onClick={() => {
            if (openingRef.current) return;
            openingRef.current = true;
            setOpening(true);
            openUrl(`https://${app.hosts.webSite}/products/quillory`)
              .catch((error) => console.error('Failed to open the download page:', error))
              .finally(() => {
                openingRef.current = false;
                setOpening(false);
              });
          }}
        >
          {opening ? <Loader2 className="animate-spin" /> : <ExternalLink />}
          {opening ? 'Opening download page…' : 'Get the latest version'}
        </Button>
        <p className="text-caption text-text-faint">Your settings and sign-in carry over automatically.</p>
      </Panel>
    </div>
  );
}
