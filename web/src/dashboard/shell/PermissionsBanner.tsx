/**
 * One setup notice at the top of the dashboard's pages: a missing global
 * shortcut backend, or no way to type text into other applications. A
 * dismissal lasts for the webview session.
 */
import { Keyboard, Terminal } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { checkPermissions, type PermissionStatus } from '../../native/app';
import { onFocusChanged } from '../../native/shell';
import { Notice } from '../../ui/Notice';

export type NoticeKind = 'linux-hotkey' | 'linux-tools';

export const DISMISSED_KEY_PREFIX = 'quillory_permissions_banner_dismissed';
const dismissedKey = (kind: NoticeKind) => `${DISMISSED_KEY_PREFIX}:${kind}`;

function readDismissed(kind: NoticeKind): boolean {
  try {
    return sessionStorage.getItem(dismissedKey(kind)) === 'true';
  } catch {
    return false;
  }
}

const Mono = ({ children }: { children: string }) => <span className="font-mono">{children}</span>;
const Chip = ({ children }: { children: string }) => (
  <code className="rounded-chip border border-block-stroke bg-chip-fill px-1.5 py-0.5 font-mono text-caption text-text-primary">{children}</code>
);

export function PermissionsBanner() {
  const [status, setStatus] = useState<PermissionStatus | null>(null);
  const [dismissed, setDismissed] = useState<Record<NoticeKind, boolean>>(() => ({
    'linux-hotkey': readDismissed('linux-hotkey'),
    'linux-tools': readDismissed('linux-tools'),
  }));

  const read = useCallback(() => {
    checkPermissions().then(setStatus, (error) => console.error('Failed to check permissions:', error));
  }, []);

  useEffect(() => {
    read();
    return onFocusChanged((focused) => {
      if (focused) read();
    });
  }, [read]);

  const dismiss = (kind: NoticeKind) => {
    setDismissed((current) => ({ ...current, [kind]: true }));
    try {
      sessionStorage.setItem(dismissedKey(kind), 'true');
    } catch {
      // The notice stays hidden for this page's life all the same.
    }
  };

  if (!status) return null;
  const wayland = status.display_server === 'wayland';

  if (!status.hotkey_supported && !dismissed['linux-hotkey']) {
    return (
      <Notice
        tone="warning"
        icon={<Keyboard />}
        title="Global shortcut setup needed"
        onDismiss={() => dismiss('linux-hotkey')}
        dismissLabel="Dismiss shortcut setup notice"
        body={
          <>
            <p>{status.hotkey_detail || 'Quillory could not initialize a global shortcut backend on Linux.'}</p>
            {wayland ? (
              <p className="mt-1.5 flex flex-wrap items-center gap-1.5">
                <Chip>xdg-open quillory://toggle-recording</Chip>
                <span>Use this command in a system shortcut for toggle mode, or switch to X11 for push-to-talk.</span>
              </p>
            ) : (
              <p className="mt-1.5">Restart Quillory after updating Linux shortcut permissions.</p>
            )}
          </>
        }
      />
    );
  }

  if (!status.injection_available && !dismissed['linux-tools']) {
    return (
      <Notice
        tone="warning"
        icon={<Terminal />}
        title="Text injection setup needed"
        onDismiss={() => dismiss('linux-tools')}
        dismissLabel="Dismiss text injection setup notice"
        body={
          <>
            <p>
              {"Native text injection couldn't initialize on your system"}
              {wayland ? ' (Wayland session detected)' : ' (X11 session detected)'}
              {'. Install '}
              <Mono>{wayland ? 'wtype and wl-copy' : 'xdotool and xclip'}</Mono>
              {' as a fallback and restart Quillory.'}
            </p>
            <p className="mt-1.5 flex flex-wrap items-center gap-1.5">
              <Chip>{wayland ? 'sudo apt install wtype wl-clipboard' : 'sudo apt install xdotool xclip'}</Chip>
              <span>
                {'or '}
                <Mono>
                  {wayland
                    ? 'sudo dnf install wtype wl-clipboard / sudo pacman -S wtype wl-clipboard'
                    : 'sudo dnf install xdotool xclip / sudo pacman -S xdotool xclip'}
                </Mono>
              </span>
            </p>
          </>
        }
      />
    );
  }
  return null;
}
