/**
 * The two overlays above the dashboard: session expired, and update
 * required. Both are modal: they hold the keyboard and leave the
 * dashboard behind them visible but inert. Loaded on first use, so the
 * entry the pill shares stays small.
 */
import { ExternalLink, Loader2, RefreshCw } from 'lucide-react';
import app from '../../context/app.json';
import type { AppUpdateState } from '../native/app';
import { openUrl } from '../native/shell';
import { Button } from '../ui/Button';
import { ModalPanel } from '../ui/ModalPanel';
import { useExclusiveAction } from '../ui/useExclusiveAction';
import { updateRequiredText } from './useAppUpdateState';

export function SessionExpiredOverlay({ message, waiting, onSignIn }: { message: string | null; waiting: boolean; onSignIn: () => Promise<unknown> }) {
  const signIn = useExclusiveAction();
  const pending = waiting || signIn.busy;
  return (
    <ModalPanel
      title={waiting ? 'Waiting for sign in' : 'Session expired'}
      description={waiting ? 'Finish signing in in your browser to continue.' : message || 'Your session ended. Sign in again to pick up where you left off.'}
      scrimClassName="bg-black/50"
      layerClassName="z-40"
      className="flex w-[320px] flex-col gap-3 p-5"
      titleClassName="text-heading font-semibold"
      descriptionClassName="text-body text-text-secondary"
    >
      <Button className="w-full" disabled={pending} onClick={() => void signIn.run(onSignIn)}>
        {pending ? <Loader2 className="animate-spin" /> : <RefreshCw />}
        {pending ? 'Opening browser…' : 'Sign in again'}
      </Button>
    </ModalPanel>
  );
}

export const DOWNLOAD_PAGE = `https://${app.hosts.webSite}/products/quillory`;

export function UpdateRequiredOverlay({ state }: { state: AppUpdateState }) {
  const opening = useExclusiveAction();
  return (
    <ModalPanel
      role="alertdialog"
      title={
        <>
          <span aria-hidden className="size-2 rounded-full bg-warning" />
          Update required
        </>
      }
      description={updateRequiredText(state)}
      scrimClassName="bg-black/60"
      layerClassName="z-[100]"
      className="flex w-[360px] flex-col gap-3 p-5"
      titleClassName="flex items-center gap-2 text-heading font-semibold"
      descriptionClassName="text-body text-text-secondary"
    >
      <Button
        size="lg"
        className="w-full"
        disabled={opening.busy}
        onClick={() => void opening.run(() => openUrl(DOWNLOAD_PAGE), (error) => console.error('Failed to open the download page:', error))}
      >
        {opening.busy ? <Loader2 className="animate-spin" /> : <ExternalLink />}
        {opening.busy ? 'Opening download page…' : 'Get the latest version'}
      </Button>
      <p className="text-caption text-text-faint">Your settings and sign-in carry over automatically.</p>
    </ModalPanel>
  );
}
