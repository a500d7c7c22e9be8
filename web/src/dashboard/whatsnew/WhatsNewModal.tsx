/** The release notes of the version just installed, shown once after an update. */
import { Download, Globe, Keyboard, Mic, ScrollText, ShieldCheck, Sparkles, Terminal, Wrench, type LucideIcon } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { webUrl } from '../../auth/config';
import { getVersion, openUrl } from '../../native/shell';
import { Badge } from '../../ui/Badge';
import { Button } from '../../ui/Button';
import { cn } from '../../ui/cn';
import { LogoImage } from '../../ui/LogoImage';
import { Dialog, DialogContent, DialogDescription, DialogTitle } from '../blocks';
import { acknowledge, localNotesStorage, whatsNewToShow, type ReleaseEntry } from './whatsNew';

const ICONS: Record<string, LucideIcon> = {
  sparkles: Sparkles,
  wrench: Wrench,
  'shield-check': ShieldCheck,
  'scroll-text': ScrollText,
  download: Download,
  mic: Mic,
  terminal: Terminal,
  globe: Globe,
  keyboard: Keyboard,
};

const TONE_COLOUR: Record<string, string> = {
  added: 'text-success',
  changed: 'text-info',
  fixed: 'text-warning',
  removed: 'text-text-secondary',
  security: 'text-destructive',
};

export function highlightIcon(name: string | undefined): LucideIcon {
  return name !== undefined && Object.hasOwn(ICONS, name) ? ICONS[name] : Sparkles;
}

export default function WhatsNewModal() {
  const [entry, setEntry] = useState<ReleaseEntry | null>(null);
  // Enter acknowledges: the focus starts on "Got it", not on the link that opens the browser.
  const gotIt = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let mounted = true;
    getVersion().then(
      (version) => {
        if (typeof version !== 'string') return;
        const shown = whatsNewToShow(version, localNotesStorage);
        if (shown && mounted) setEntry(shown);
      },
      () => undefined,
    );
    return () => {
      mounted = false;
    };
  }, []);

  const close = () => {
    if (entry) acknowledge(entry.version, localNotesStorage);
    setEntry(null);
  };

  return (
    <Dialog open={entry !== null} onOpenChange={(open) => !open && close()}>
      <DialogContent
        showCloseButton={false}
        className="max-w-[460px] gap-0 p-0"
        onOpenAutoFocus={(event) => {
          event.preventDefault();
          gotIt.current?.focus();
        }}
        onEscapeKeyDown={(event) => event.preventDefault()}
        onPointerDownOutside={(event) => event.preventDefault()}
        onInteractOutside={(event) => event.preventDefault()}
        data-testid="whats-new"
      >
        {entry && (
          <>
            <div className="flex items-start gap-3 border-b border-separator p-4">
              <LogoImage size={28} />
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-2">
                  <DialogTitle>{entry.title}</DialogTitle>
                  <Badge className="font-mono">v{entry.version}</Badge>
                </div>
                <DialogDescription className="mt-1">{entry.summary}</DialogDescription>
              </div>
            </div>
            <ul className="flex flex-col gap-3 p-4">
              {entry.highlights.map((highlight) => {
                const Icon = highlightIcon(highlight.icon);
                return (
                  <li key={highlight.title} className="flex gap-2.5" data-icon={Object.hasOwn(ICONS, highlight.icon ?? '') ? highlight.icon : 'sparkles'}>
                    <Icon size={15} className={cn('mt-0.5 shrink-0', TONE_COLOUR[highlight.tone ?? ''] ?? 'text-text-secondary')} />
                    <div>
                      <div className="text-row-title font-semibold">{highlight.title}</div>
                      <div className="text-caption text-text-secondary">{highlight.description}</div>
                    </div>
                  </li>
                );
              })}
            </ul>
            <div className="flex items-center justify-between border-t border-separator p-3">
              <Button
                variant="link"
                size="sm"
                onClick={() => openUrl(`${webUrl}/changelog#quillory`).catch(() => console.warn('Could not open the changelog in the browser'))}
              >
                See previous versions
              </Button>
              <Button ref={gotIt} onClick={close}>
                Got it
              </Button>
            </div>
          </>
        )}
      </DialogContent>
    </Dialog>
  );
}
