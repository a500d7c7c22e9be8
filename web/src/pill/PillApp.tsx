/** The recording pill: the take's state, click takes, quick actions on the last dictation, and notices. */
import { AlertCircle, AlertTriangle, Check, CheckCircle2, Info, Loader2, PenLine, Sparkles, Wand2, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useAuthState, useIsAuthenticated } from '../stores/auth/store';
import { showDashboard } from '../native/app';
import { nativeErrorMessage } from '../native/commands';
import { playRecordingCue } from '../native/recording';
import { getCurrentWindow } from '../native/shell';
import { widgetCommands } from '../native/widget';
import { breadcrumb } from '../observability/reporting';
import { usePreferencesSnapshot, useWidgetLocked } from '../stores/transcription';
import { cn } from '../ui/cn';
import { notificationStore, type Notification } from '../stores/notifications';
import { listenForAudioLevels } from '../stores/audioLevels';
import { barShape, useAudioVisualizer } from './audioLevels';
import { PillActivationGuard } from './pillActivationGuard';
import { Mark } from './pillParts';
import type { RecordingSnapshot } from './recordingController';
import { useRecording } from './useRecording';
import { containsWidgetPoint, elementHitRegion } from './widgetGeometry';
import { useWidgetGeometry, useWidgetHitRegions, useWidgetInteraction } from './widgetHooks';
import { createErrorNotifier, listenForWidgetNotices, presentWidgetNotifications } from './widgetNotifications';

export const DONE_MS = 700;
export const QUICK_ACTIONS_MS = 6000;
export const QUICK_ACTIONS_LEAVE_MS = 150;

type Unavailable = 'reconnecting' | 'signed-out' | null;
type Phase = RecordingSnapshot['state'] | 'done';
type QuickAction = 'polish' | 'enhance';

const QUICK: Record<QuickAction, { mode: 'standard' | 'prompt'; label: string; title: string; result: string; failure: string; icon: ReactNode }> = {
  polish: { mode: 'standard', label: 'Polish', title: 'Polish — clean up your last transcription', result: 'Polished', failure: 'Polish', icon: <Sparkles /> },
  enhance: { mode: 'prompt', label: 'Enhance', title: 'Enhance Prompt — rewrite your dictation as a stronger AI prompt', result: 'Enhanced Prompt', failure: 'Enhance Prompt', icon: <Wand2 /> },
};

/** The text shown for a failed command: the native sentence without the shell's "Error invoking command" lead, else `fallback`. */
export function commandFailureText(error: unknown, command: string, fallback: string): string {
  const lead = new RegExp(`^Error invoking command ['"]${command}['"]:\\s*`);
  return nativeErrorMessage(nativeErrorMessage(error, '').replace(lead, '').trim(), fallback);
}

export function unavailableFace(status: string, hasRefreshToken: boolean, authenticated: boolean): Unavailable {
  if (authenticated) return null;
  if (status === 'idle' || status === 'loading' || (status === 'session_expired' && hasRefreshToken)) return 'reconnecting';
  return 'signed-out';
}

function Waveform({ frozen }: { frozen: boolean }) {
  const levels = useAudioVisualizer(!frozen);
  return (
    <span className={cn('flex h-4 w-[38px] items-center gap-0.5', frozen && 'opacity-35')} aria-hidden data-waveform={frozen ? 'frozen' : 'live'}>
      {levels.map((level, band) => {
        const { scale, opacity } = barShape(level, band);
        return (
          <span
            key={band}
            className="h-full w-[3px] rounded-full bg-[hsl(var(--pill-active))] transition-transform duration-110 motion-reduce:duration-60"
            style={{ transform: `scaleY(${scale})`, opacity }}
          />
        );
      })}
    </span>
  );
}

export function WidgetPillContent({
  phase,
  unavailable,
  showCancel,
  onCancel,
}: {
  phase: Phase;
  unavailable: Unavailable;
  showCancel: boolean;
  onCancel: (event: React.MouseEvent) => void;
}) {
  if (unavailable)
    return (
      <span className="widget-pill-content flex items-center gap-1.5">
        <Mark ring={unavailable === 'reconnecting'} />
        <span className="text-[11px] text-[hsl(var(--pill-fg-soft))]">{unavailable === 'reconnecting' ? 'Reconnecting…' : 'Sign in'}</span>
      </span>
    );
  return (
    <span className="widget-pill-content flex items-center gap-1.5">
      <Mark ring={phase === 'processing'} settle={phase === 'listening'} />
      {(phase === 'listening' || phase === 'processing') && <Waveform frozen={phase === 'processing'} />}
      {phase === 'done' && (
        <span role="img" aria-label="Inserted" className="animate-[surface-in_220ms_ease-out] text-[hsl(var(--pill-success))] [&_svg]:size-[13px]">
          <Check strokeWidth={3} />
        </span>
      )}
      {showCancel && (
        <button
          type="button"
          title="Discard"
          aria-label="Cancel recording and discard"
          onClick={onCancel}
          className="flex size-[18px] cursor-pointer items-center justify-center rounded-full text-[hsl(var(--pill-fg-soft))] hover:text-[hsl(var(--pill-fg))] [&_svg]:size-3"
        >
          <X />
        </button>
      )}
    </span>
  );
}

const NOTICE_LOOK = {
  error: { title: 'Unable to complete', icon: <AlertCircle />, colour: '--pill-danger', role: 'alert' },
  warning: { title: 'Needs attention', icon: <AlertTriangle />, colour: '--pill-warning', role: 'status' },
  info: { title: 'Note', icon: <Info />, colour: '--pill-info', role: 'status' },
  success: { title: 'Done', icon: <CheckCircle2 />, colour: '--pill-success', role: 'status' },
} as const;

export function WidgetNotice({ notification, onDismiss }: { notification: Notification; onDismiss: () => void }) {
  const look = NOTICE_LOOK[notification.type];
  const heading = `widget-notice-${notification.id}`;
  return (
    <div
      className={cn('widget-card widget-notice', `widget-notice-${notification.type}`)}
      role={look.role}
      aria-atomic="true"
      aria-labelledby={heading}
      data-widget-surface="true"
    >
      <div className="mb-1 flex items-center gap-2">
        <span className="[&_svg]:size-[15px]" style={{ color: `hsl(var(${look.colour}))` }}>
          {look.icon}
        </span>
        <h2 id={heading} className="flex-1 text-[12px] font-semibold">
          {look.title}
        </h2>
        <button
          type="button"
          aria-label="Dismiss notification"
          data-widget-pointer="true"
          onClick={onDismiss}
          className="flex size-6 cursor-pointer items-center justify-center rounded-full text-[hsl(var(--pill-fg-soft))] hover:text-[hsl(var(--pill-fg))] [&_svg]:size-3.5"
        >
          <X />
        </button>
      </div>
      <p className="max-h-40 overflow-y-auto text-[11.5px] leading-4 wrap-anywhere whitespace-pre-wrap text-[hsl(var(--pill-fg-soft))] select-text">{notification.message}</p>
    </div>
  );
}

function useWidgetHover(contentRef: React.RefObject<HTMLElement | null>, state: RecordingSnapshot['state']) {
  const [shown, setShown] = useState(false);
  const hovering = useRef(false);
  const timers = useRef<{ life: ReturnType<typeof setTimeout> | null; leave: ReturnType<typeof setTimeout> | null }>({ life: null, leave: null });
  const stateRef = useRef(state);
  stateRef.current = state;
  const clearTimers = () => {
    if (timers.current.life) clearTimeout(timers.current.life);
    if (timers.current.leave) clearTimeout(timers.current.leave);
    timers.current = { life: null, leave: null };
  };
  const hide = useCallback(() => {
    clearTimers();
    hovering.current = false;
    setShown(false);
  }, []);
  const openQuickActions = useCallback(() => {
    if (stateRef.current !== 'idle') return;
    clearTimers();
    setShown(true);
    timers.current.life = setTimeout(() => {
      timers.current.life = null;
      if (!hovering.current) hide();
    }, QUICK_ACTIONS_MS);
  }, [hide]);
  useEffect(() => {
    if (state !== 'idle') hide();
  }, [state, hide]);
  useEffect(() => {
    if (!shown) return;
    const leave = () => {
      if (!hovering.current) return;
      hovering.current = false;
      if (!timers.current.leave) timers.current.leave = setTimeout(hide, QUICK_ACTIONS_LEAVE_MS);
    };
    const move = (event: MouseEvent) => {
      const regions = [...(contentRef.current?.querySelectorAll('[data-widget-hover="true"]') ?? [])].map(elementHitRegion);
      if (regions.some((r) => containsWidgetPoint(r, event.clientX, event.clientY))) {
        hovering.current = true;
        if (timers.current.leave) clearTimeout(timers.current.leave);
        timers.current.leave = null;
      } else leave();
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseleave', leave);
    window.addEventListener('blur', hide);
    return () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseleave', leave);
      window.removeEventListener('blur', hide);
    };
  }, [shown, contentRef, hide]);
  return { showQuickActions: shown, openQuickActions };
}

export default function PillApp() {
  const auth = useAuthState();
  const authenticated = useIsAuthenticated();
  const unavailable = unavailableFace(auth.status, auth.hasRefreshToken, authenticated);
  const showError = useMemo(() => createErrorNotifier(), []);
  const onError = useCallback(
    (error: unknown, command: string) => {
      console.error(`${command} failed:`, error);
      showError(commandFailureText(error, command, 'Recording could not be processed.'));
    },
    [showError],
  );
  const { state, recordingMode, deliveredTakes, controller } = useRecording(unavailable !== null, onError);
  const [acknowledged, setAcknowledged] = useState(0);
  const phase: Phase = state === 'idle' && deliveredTakes > acknowledged ? 'done' : state;
  const contentRef = useRef<HTMLDivElement>(null);
  const pillRef = useRef<HTMLDivElement>(null);
  const guardRef = useRef(new PillActivationGuard());
  const { widgetLocked } = useWidgetLocked();
  const lockedRef = useRef(widgetLocked);
  lockedRef.current = widgetLocked;
  const hideWhenIdle = usePreferencesSnapshot()?.widgetVisibility === 'recording';
  const [notice, setNotice] = useState<Notification | null>(null);
  const [result, setResult] = useState<{ action: QuickAction; text: string } | null>(null);
  const [busy, setBusy] = useState<QuickAction | null>(null);
  const { showQuickActions, openQuickActions } = useWidgetHover(contentRef, state);
  const presenter = useRef<ReturnType<typeof presentWidgetNotifications> | null>(null);
  const [minWidth, setMinWidth] = useState<number | null>(null);
  const listeningWidth = useRef(0);

  useEffect(() => {
    listenForAudioLevels();
    let stop: (() => void) | null = null;
    let alive = true;
    void listenForWidgetNotices().then((end) => (alive ? (stop = end) : end()));
    presenter.current = presentWidgetNotifications(notificationStore, setNotice);
    return () => {
      alive = false;
      stop?.();
      presenter.current?.dispose();
    };
  }, []);

  useWidgetGeometry({ contentRef, pillRef, isLocked: unavailable !== null });
  useWidgetHitRegions(contentRef);

  const toggleRecording = useCallback(() => {
    const now = controller.getSnapshot().state;
    if (now === 'listening') {
      void playRecordingCue('stop').catch(() => undefined);
      void controller.finish();
    } else if (now === 'idle' && unavailable === null) {
      void playRecordingCue('start').catch(() => undefined);
      void controller.begin('click');
    }
  }, [controller, unavailable]);
  const handlers = useWidgetInteraction({ pillActivationGuardRef: guardRef, widgetLockedRef: lockedRef, controller, toggleRecording });

  // The pill keeps its width from listening to the end of processing.
  useEffect(() => {
    if (state === 'listening') listeningWidth.current = pillRef.current?.offsetWidth ?? 0;
    else if (state === 'processing' && listeningWidth.current > 0) setMinWidth(listeningWidth.current);
  }, [state]);
  useEffect(() => {
    if (phase === 'idle') setMinWidth(null);
  }, [phase]);

  useEffect(() => {
    if (phase !== 'done') return;
    const timer = setTimeout(() => {
      setAcknowledged(deliveredTakes);
      openQuickActions();
    }, DONE_MS);
    return () => clearTimeout(timer);
  }, [phase, deliveredTakes, openQuickActions]);

  useEffect(() => {
    if (state !== 'idle') setResult(null);
  }, [state]);
  useEffect(() => {
    if (notice) widgetCommands.revealForNotification().catch((e) => console.error('Failed to reveal widget for notification:', e));
  }, [notice]);
  useEffect(() => {
    if (result) widgetCommands.revealForNotification().catch((e) => console.error('Failed to reveal widget for result card:', e));
  }, [result]);
  useEffect(() => {
    if (hideWhenIdle && phase === 'idle' && !notice && !result && !showQuickActions)
      getCurrentWindow()
        .hide()
        .catch((e) => console.error('Failed to auto-hide idle widget:', e));
  }, [hideWhenIdle, phase, notice, result, showQuickActions]);

  const runQuickAction = async (action: QuickAction, event: React.MouseEvent) => {
    event.stopPropagation();
    if (guardRef.current.shouldSuppressActivation()) return;
    if (busy || controller.getSnapshot().state !== 'idle') return;
    breadcrumb('ui.click', `widget.quick_action.${action}`, { state });
    setBusy(action);
    try {
      const reply = await widgetCommands.polishLastTranscription(QUICK[action].mode);
      setResult({ action, text: reply.text });
    } catch (error) {
      console.error(`${QUICK[action].failure} failed:`, error);
      notificationStore.addNotification(
        'error',
        commandFailureText(error, 'polish_last_transcription', `${QUICK[action].failure} failed — please try again`),
        5000,
      );
    } finally {
      setBusy(null);
    }
  };

  const available = unavailable === null;
  const toolbarVisible = (showQuickActions || busy !== null) && state === 'idle' && available;
  const showNotice = notice && (state === 'idle' || notice.type === 'error' || notice.type === 'warning');
  const quickButton = (key: QuickAction | 'correct', index: number) => {
    const isCorrect = key === 'correct';
    const look = isCorrect ? null : QUICK[key];
    const isBusy = busy === key;
    return (
      <button
        key={key}
        type="button"
        tabIndex={toolbarVisible ? 0 : -1}
        // A hidden toolbar keeps its place in the layout: no tooltip may show from a button nobody sees.
        title={toolbarVisible ? (isCorrect ? 'Correct your last dictation and remember a word' : look!.title) : undefined}
        disabled={busy !== null}
        aria-busy={isBusy || undefined}
        data-widget-surface={toolbarVisible ? 'true' : undefined}
        data-widget-hover={toolbarVisible ? 'true' : undefined}
        data-widget-quick-action={toolbarVisible && !isCorrect && busy === null ? 'true' : undefined}
        onClick={(event) => {
          if (isCorrect) {
            event.stopPropagation();
            void widgetCommands.correctLastDictation().catch((e) => console.error('correct_last_dictation failed:', e));
          } else void runQuickAction(key, event);
        }}
        className={cn(
          'flex h-[26px] cursor-pointer items-center gap-1 rounded-full border border-[hsl(var(--pill-border))] bg-[hsl(var(--pill-bg))] px-2.5 text-[10.5px] font-semibold text-[hsl(var(--pill-fg))] shadow-(--pill-shadow) transition-[opacity,transform,visibility] duration-250 [&_svg]:size-3',
          toolbarVisible ? 'visible translate-y-0 scale-100 opacity-100' : 'invisible -translate-y-2.5 scale-96 opacity-0',
          isBusy && 'border-[hsl(var(--pill-active)/0.55)]',
          busy !== null && !isBusy && 'opacity-40',
        )}
        style={{ transitionDelay: `${index * 50}ms` }}
      >
        {isBusy ? <Loader2 className="animate-spin" /> : isCorrect ? <PenLine /> : look!.icon}
        {isCorrect ? 'Correct' : look!.label}
      </button>
    );
  };

  return (
    <main className="fixed inset-x-0 bottom-0 flex justify-center pb-2.5">
      <h1 className="sr-only">Quillory</h1>
      <div ref={contentRef} className="flex flex-col items-center gap-1.5">
        {result && state === 'idle' && available && (
          <div className="widget-card" role="dialog" aria-label={`${QUICK[result.action].result} result`} data-widget-surface="true" onClick={(e) => e.stopPropagation()}>
            <div className="mb-1 flex items-center gap-2 [&_svg]:size-[15px]">
              <span className="text-[hsl(var(--pill-active))]">{QUICK[result.action].icon}</span>
              <h2 className="flex-1 text-[12px] font-semibold">{QUICK[result.action].result}</h2>
              <button type="button" title="Dismiss" aria-label="Dismiss result" data-widget-pointer="true" onClick={() => setResult(null)} className="flex size-6 cursor-pointer items-center justify-center rounded-full [&_svg]:size-3.5">
                <X />
              </button>
            </div>
            <p dir="auto" className="max-h-36 overflow-y-auto text-[11.5px] leading-4 wrap-anywhere whitespace-pre-wrap select-text">
              {result.text}
            </p>
          </div>
        )}
        {showNotice && <WidgetNotice notification={notice} onDismiss={() => presenter.current?.dismiss()} />}
        <div
          ref={pillRef}
          data-pill={phase}
          data-widget-surface="true"
          data-widget-hover={available && state === 'idle' ? 'true' : undefined}
          className={cn('widget-pill', phase !== 'idle' && 'widget-pill-lit', !available && 'widget-pill-inactive', widgetLocked && 'widget-pill-locked')}
          style={minWidth ? { minWidth } : undefined}
          onClick={(event) => {
            if (available) {
              handlers.handleClick(event);
              return;
            }
            if (!guardRef.current.shouldSuppressActivation()) void showDashboard().catch((e) => console.error('show_dashboard failed:', e));
          }}
          onPointerDown={handlers.handlePointerDown}
          onPointerMove={(e) => void handlers.handlePointerMove(e)}
          onPointerUp={handlers.handlePointerUp}
          onPointerLeave={handlers.handlePointerLeave}
          onPointerCancel={handlers.handlePointerCancel}
          onContextMenu={(event) => {
            event.preventDefault();
            if (!guardRef.current.shouldSuppressActivation()) void showDashboard().catch((e) => console.error('show_dashboard failed:', e));
          }}
        >
          <WidgetPillContent
            phase={phase}
            unavailable={unavailable}
            showCancel={state === 'listening' && (recordingMode === 'toggle' || recordingMode === 'click')}
            onCancel={(event) => {
              event.stopPropagation();
              if (guardRef.current.shouldSuppressActivation()) return;
              void controller.cancel();
            }}
          />
        </div>
        <div role="toolbar" aria-label="Quick actions" aria-hidden={!toolbarVisible} inert={!toolbarVisible} className="flex gap-1.5">
          {(['polish', 'enhance', 'correct'] as const).map(quickButton)}
        </div>
      </div>
    </main>
  );
}

