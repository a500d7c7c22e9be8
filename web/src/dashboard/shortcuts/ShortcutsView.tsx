/** The two recording shortcuts, the listener's state, and the fixed shortcut that shows the pill. */
import { AppWindow, ChevronRight, Keyboard, Loader2, Mic, RefreshCw, ToggleLeft } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { nativeErrorMessage } from '../../native/commands';
import { holdListener } from '../../native/listening';
import { onListenerChanged, readListenerStatus, readShortcutSettings, shortcutCommands } from '../../native/shortcuts';
import { onFocusChanged } from '../../native/shell';
import { Badge } from '../../ui/Badge';
import { Button } from '../../ui/Button';
import { cn } from '../../ui/cn';
import { Notice } from '../../ui/Notice';
import { notificationStore } from '../../stores/notifications';
import { Card, DashboardPage, DashboardPageHeader } from '../blocks';
import type { PttListenerStatus } from '../home/readiness';
import { formatManagedPttLabel, formatShortcut } from './keys';
import { ShortcutCapture, type CaptureMode, type ShortcutOffer } from './ShortcutCapture';
import { ShortcutKeys } from './ShortcutKeys';

export const DEFAULT_SHOW_WIDGET_SHORTCUT = 'Ctrl+Shift+Space';

export type ListenerHealth = 'unsupported' | 'active' | 'paused' | 'starting' | 'inactive';

export function listenerHealth(status: PttListenerStatus | null): ListenerHealth | null {
  if (!status) return null;
  if (status.hotkey_supported === false) return 'unsupported';
  if (status.state === 'installed' && !status.paused) return 'active';
  if (status.paused) return 'paused';
  if (status.state === 'starting') return 'starting';
  return 'inactive';
}

export function captureHint(mode: CaptureMode, ready: boolean): string {
  if (!ready) return 'Waiting for the current recording to stop…';
  return mode === 'push-to-talk'
    ? 'Press the keys you want. A single key like ' + 'Alt' + ' works well for hold-to-talk. Mouse 4 / 5 work too.'
    : "Press the keys you want. Pick a combo you won't hit by accident. Mouse 4 / 5 work too.";
}

interface ShortcutState {
  pushToTalk: string | null;
  toggleRecording: string | null;
  showWidget: string;
  managed: string | null;
  recommended: string | null;
  status: PttListenerStatus | null;
}

const textOrNull = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

async function readShortcuts(): Promise<ShortcutState> {
  const [settings, status, managed, recommended] = await Promise.all([
    readShortcutSettings(),
    readListenerStatus(),
    shortcutCommands.managedPushToTalkKey(),
    shortcutCommands.recommendedSingleKey(),
  ]);
  return {
    pushToTalk: textOrNull(settings.push_to_talk_key),
    toggleRecording: textOrNull(settings.toggle_recording_key),
    showWidget: textOrNull(settings.hotkey) ?? DEFAULT_SHOW_WIDGET_SHORTCUT,
    managed: textOrNull(managed),
    recommended: textOrNull(recommended),
    status,
  };
}

const EMPTY: ShortcutState = {
  pushToTalk: null,
  toggleRecording: null,
  showWidget: DEFAULT_SHOW_WIDGET_SHORTCUT,
  managed: null,
  recommended: null,
  status: null,
};

const HEALTH_LINE: Record<ListenerHealth, { dot: string; text: string }> = {
  active: { dot: 'bg-success', text: 'Active' },
  unsupported: { dot: 'bg-amber', text: 'Unavailable on this system' },
  paused: { dot: 'bg-amber', text: 'Paused' },
  starting: { dot: 'bg-amber', text: 'Starting…' },
  inactive: { dot: 'bg-amber', text: 'Not running' },
};

export function ShortcutsView() {
  const [state, setState] = useState<ShortcutState>(EMPTY);
  const [loading, setLoading] = useState(true);
  const [capture, setCapture] = useState<{ mode: CaptureMode; ready: boolean } | null>(null);
  const mounted = useRef(true);

  const load = useCallback(async () => {
    try {
      const next = await readShortcuts();
      if (mounted.current) setState(next);
    } catch (error) {
      notificationStore.addNotification('error', 'Could not load shortcuts: ' + nativeErrorMessage(error));
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void load();
    const stops: (() => void)[] = [];
    stops.push(holdListener(onListenerChanged(() => void load(), (event, error) => console.error(`Could not listen for ${event}:`, error))));
    stops.push(
      onFocusChanged((focused) => {
        if (focused) void load();
      }),
    );
    return () => {
      mounted.current = false;
      for (const stop of stops) stop();
    };
  }, [load]);

  const reportCapture = (mode: CaptureMode) => ({ capturing, ready }: { capturing: boolean; ready: boolean }) =>
    setCapture((current) => (capturing ? { mode, ready } : current?.mode === mode ? null : current));

  const reset: ShortcutOffer = {
    key: state.managed,
    label: 'Combo · ' + formatManagedPttLabel(state.managed),
    apply: () => shortcutCommands.resetPushToTalk(),
  };
  const recommended = state.recommended;
  const quickPick: ShortcutOffer | undefined = recommended
    ? {
        key: recommended,
        label: 'One key · ' + formatManagedPttLabel(recommended),
        apply: () => shortcutCommands.set('push-to-talk', recommended),
      }
    : undefined;

  const status = state.status;
  const health = listenerHealth(status);

  return (
    <DashboardPage>
      <DashboardPageHeader
        icon={<Keyboard />}
        title="Shortcuts"
        description="Set the keys that control recording."
        actions={
          <Button variant="ghost" size="sm" onClick={() => void load()}>
            <RefreshCw className={cn(loading && 'animate-spin')} />
            Refresh
          </Button>
        }
      />
      {status?.hotkey_supported === false && (
        <Notice
          tone="warning"
          title="Global shortcuts unavailable"
          body="This system doesn't support global shortcuts, so recording keys won't work outside the app."
        />
      )}
      {status?.last_error && <Notice tone="danger" title="Shortcut listener error" body={status.last_error} />}
      <Card className={cn('flex flex-col divide-y divide-separator', loading && 'pointer-events-none opacity-45')} data-testid="shortcut-rows">
        <ShortcutRow
          icon={<Mic />}
          title="Push-to-talk"
          subtitle="Hold to record. Release to insert your words."
          capture={capture?.mode === 'push-to-talk' ? capture : null}
          mode="push-to-talk"
          status={
            state.pushToTalk ? (
              health && (
                <span className="flex items-center gap-1.5" data-testid="ptt-status">
                  <span className={cn('size-1.5 rounded-full', HEALTH_LINE[health].dot)} />
                  {HEALTH_LINE[health].text}
                </span>
              )
            ) : (
              <span data-testid="ptt-status">
                {'Recommended for this device: '}
                <strong className="font-semibold text-text-primary">{formatManagedPttLabel(state.managed)}</strong>
              </span>
            )
          }
        >
          <ShortcutCapture
            mode="push-to-talk"
            value={state.pushToTalk}
            reset={reset}
            quickPick={quickPick}
            onCaptureChange={reportCapture('push-to-talk')}
            onChange={async (stored) => {
              setState((current) => ({ ...current, pushToTalk: stored }));
              await load();
            }}
          />
        </ShortcutRow>
        <ShortcutRow
          icon={<ToggleLeft />}
          title="Toggle recording"
          subtitle="Press once to start hands-free. Press again to stop and insert."
          capture={capture?.mode === 'toggle-recording' ? capture : null}
          mode="toggle-recording"
        >
          <ShortcutCapture
            mode="toggle-recording"
            value={state.toggleRecording}
            onCaptureChange={reportCapture('toggle-recording')}
            onChange={async (stored) => {
              setState((current) => ({ ...current, toggleRecording: stored }));
              await load();
            }}
          />
        </ShortcutRow>
        <ShortcutRow icon={<AppWindow />} title="Show widget" subtitle="Brings the floating pill to the front. Doesn't start recording." capture={null}>
          <div className="flex items-center gap-2">
            <ShortcutKeys shortcut={state.showWidget} />
            <span className="text-caption text-text-faint">Fixed</span>
          </div>
        </ShortcutRow>
      </Card>
      <details className="group rounded-card border border-block-stroke bg-block-fill px-3 py-2">
        <summary className="flex cursor-pointer list-none items-center gap-1.5 text-row-title font-medium">
          <ChevronRight className="size-3.5 transition-transform group-open:rotate-90" />
          Troubleshooting
        </summary>
        <div className="mt-2 flex flex-col gap-2 text-caption text-text-secondary">
          {loading ? (
            <span className="flex items-center gap-2">
              <Loader2 className="size-3.5 animate-spin" />
              Loading shortcut status…
            </span>
          ) : (
            <>
              <div>
                <Badge variant={monitorTone(status)}>{'Keyboard monitor: ' + monitorWord(status)}</Badge>
              </div>
              <div className="grid grid-cols-2 gap-2">
                <DetectedBox label="Push-to-talk (as detected)" shortcut={status?.push_to_talk_key ?? null} />
                <DetectedBox label="Toggle (as detected)" shortcut={status?.toggle_recording_key ?? null} />
              </div>
              <p>
                {'For OS-level automation, the deep link' + ' '}
                <span className="font-mono text-text-primary">quillory://toggle-recording</span>
                {' ' + 'also toggles recording.'}
              </p>
            </>
          )}
        </div>
      </details>
    </DashboardPage>
  );
}

function monitorWord(status: PttListenerStatus | null): string {
  if (!status) return 'Unknown';
  if (status.state === 'installed' && status.paused) return 'Paused';
  return status.state;
}

function monitorTone(status: PttListenerStatus | null): 'neutral' | 'success' | 'danger' | 'warning' {
  if (!status) return 'neutral';
  if (status.state === 'installed' && !status.paused) return 'success';
  if (status.state === 'failed') return 'danger';
  return 'warning';
}

function DetectedBox({ label, shortcut }: { label: string; shortcut: string | null }) {
  return (
    <div className="rounded-row border border-block-stroke px-2.5 py-2">
      <div className="text-eyebrow tracking-wider text-text-faint uppercase">{label}</div>
      <div className="font-mono text-row text-text-primary">{formatShortcut(shortcut)}</div>
    </div>
  );
}

function ShortcutRow({
  icon,
  title,
  subtitle,
  capture,
  mode,
  status,
  children,
}: {
  icon: ReactNode;
  title: string;
  subtitle: string;
  capture: { mode: CaptureMode; ready: boolean } | null;
  mode?: CaptureMode;
  status?: ReactNode;
  children: ReactNode;
}) {
  const open = capture !== null && mode !== undefined;
  return (
    <div className={cn('flex items-start gap-3 px-3.5 py-3', open && 'rounded-card ring-1 ring-brand ring-inset')}>
      <span className="mt-0.5 text-text-secondary [&_svg]:size-3.5">{icon}</span>
      <div className="min-w-0 flex-1">
        <div className="text-row-title font-semibold">{title}</div>
        <div className="text-caption text-text-secondary">{open ? captureHint(mode, capture.ready) : subtitle}</div>
      </div>
      <div className="flex shrink-0 flex-col items-end gap-1">
        {children}
        {!open && status && <div className="text-caption text-text-secondary">{status}</div>}
      </div>
    </div>
  );
}
