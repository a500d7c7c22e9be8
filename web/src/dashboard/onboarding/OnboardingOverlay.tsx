/**
 * The first-run dialog: how dictation works, the push-to-talk key with a
 * live press-and-release test, and a summary. Finishing or skipping it
 * stores the completion flag and reports the event once.
 */
import * as DialogPrimitive from '@radix-ui/react-dialog';
import { Keyboard } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { checkPermissions } from '../../native/app';
import { nativeErrorMessage } from '../../native/commands';
import { holdListener } from '../../native/listening';
import { onRecordingEvent } from '../../native/recording';
import { settingsCommands } from '../../native/settings';
import { readShortcutSettings, shortcutCommands } from '../../native/shortcuts';
import { onFocusChanged } from '../../native/shell';
import { captureAnalytics } from '../../observability/analytics';
import { useTranscriptionSnapshot } from '../../stores/transcription';
import { Button } from '../../ui/Button';
import { cn } from '../../ui/cn';
import { LogoImage } from '../../ui/LogoImage';
import { OptionCard } from '../../ui/OptionCard';
import { useFocusReturn, useTabEntersLayer } from '../../ui/focus';
import { keepOpenForWindowBand } from '../../ui/windowBand';
import { Kbd } from '../blocks';
import { AdvancedSection } from '../controls/AdvancedSection';
import { ShortcutCapture } from '../shortcuts/ShortcutCapture';
import { ShortcutKeys } from '../shortcuts/ShortcutKeys';
import { formatManagedPttLabel, shortcutSegments, shortcutsEquivalent } from '../shortcuts/keys';
import { ONBOARDING_COMPLETE_KEY, PressTracker, STEPS, TRY_IT_STALE_MS, initialChoice, prettyModel, type Choice } from './onboarding';

function readComplete(): boolean {
  try {
    return localStorage.getItem(ONBOARDING_COMPLETE_KEY) === 'true';
  } catch {
    return false;
  }
}

export function useReducedMotion(): boolean {
  const query = '(prefers-reduced-motion: reduce)';
  const [reduced, setReduced] = useState(() => window.matchMedia?.(query).matches ?? false);
  useEffect(() => {
    const list = window.matchMedia?.(query);
    if (!list) return;
    const onChange = () => setReduced(list.matches);
    list.addEventListener('change', onChange);
    return () => list.removeEventListener('change', onChange);
  }, []);
  return reduced;
}

function RisingTitle({ text, reduced }: { text: string; reduced: boolean }) {
  if (reduced) return <h2 className="text-display font-semibold">{text}</h2>;
  return (
    <h2 className="text-display font-semibold" aria-label={text}>
      {[...text].map((ch, i) => (
        <span key={i} aria-hidden className="inline-block animate-surface-in" style={{ animationDelay: `${i * 18}ms`, animationFillMode: 'both' }} data-index={i}>
          {ch === ' ' ? '\u00a0' : ch}
        </span>
      ))}
    </h2>
  );
}

function HowCard({ title, text }: { title: string; text: string }) {
  return (
    <div className="rounded-card border border-block-stroke bg-block-fill p-3">
      <div className="text-row-title font-semibold">{title}</div>
      <div className="text-caption text-text-secondary">{text}</div>
    </div>
  );
}

function StepDots({ index }: { index: number }) {
  return (
    <div className="flex items-center gap-1" aria-hidden>
      {STEPS.map((step, i) => (
        <span key={step} className={cn('h-1.5 rounded-full', i === index ? 'w-4 bg-brand' : i < index ? 'w-1.5 bg-text-secondary' : 'w-1.5 bg-chip-fill')} />
      ))}
    </div>
  );
}

function Chips({ labels }: { labels: string[] }) {
  return (
    <span className="inline-flex items-center gap-1">
      {labels.map((label, i) => (
        <Kbd key={i}>{label}</Kbd>
      ))}
    </span>
  );
}

export interface OnboardingOverlayProps {
  onNavigate?: (page: 'settings') => void;
  onVisibilityChange?: (visible: boolean) => void;
}

export default function OnboardingOverlay({ onNavigate, onVisibilityChange }: OnboardingOverlayProps) {
  const [visible, setVisible] = useState(() => !readComplete());
  const [index, setIndex] = useState(0);
  const [current, setCurrent] = useState<string | null>(null);
  const [managed, setManaged] = useState<string | null>(null);
  const [single, setSingle] = useState<string | null>(null);
  const [toggleKey, setToggleKey] = useState<string | null>(null);
  const [choice, setChoice] = useState<Choice>('recommended');
  const [keyError, setKeyError] = useState<string | null>(null);
  const [copyToClipboard, setCopy] = useState<boolean | null>(null);
  const [hotkeySupported, setHotkeySupported] = useState(true);
  const [detected, setDetected] = useState(false);
  const [stale, setStale] = useState(false);
  const [pttCapturing, setPttCapturing] = useState(false);
  const [toggleCapturing, setToggleCapturing] = useState(false);
  const reduced = useReducedMotion();
  const snapshot = useTranscriptionSnapshot();
  const step = STEPS[index];
  const capturing = pttCapturing || toggleCapturing;
  const reported = useRef(false);
  // It opens over the page without taking the focus; the first Tab still lands inside it.
  const layer = useRef<HTMLDivElement>(null);
  const focus = useFocusReturn();
  useTabEntersLayer(layer, visible);

  useEffect(() => {
    onVisibilityChange?.(visible);
    // Only the initial visibility is reported here; completion reports its own.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const loadKeys = useCallback(async () => {
    const [keys, settings, copy] = await Promise.all([
      Promise.all([shortcutCommands.pushToTalkKey(), shortcutCommands.managedPushToTalkKey(), shortcutCommands.recommendedSingleKey()]).catch(
        () => null,
      ),
      readShortcutSettings().catch(() => null),
      settingsCommands.readSwitch('copy').catch(() => null),
    ]);
    setToggleKey(typeof settings?.toggle_recording_key === 'string' ? settings.toggle_recording_key : null);
    setCopy(typeof copy === 'boolean' ? copy : null);
    if (!keys) return;
    const [ptt, managedKey, singleKey] = keys;
    setCurrent(ptt || null);
    setManaged(managedKey || null);
    setSingle(singleKey || null);
    setChoice(initialChoice(ptt || null, managedKey || null, singleKey || null, shortcutsEquivalent));
  }, []);

  useEffect(() => {
    if (visible) void loadKeys();
  }, [visible, loadKeys]);

  useEffect(() => {
    if (!visible || step !== 'shortcut') return;
    return onFocusChanged((focused) => {
      if (!focused) return;
      void loadKeys();
      checkPermissions().then(
        (reply) => setHotkeySupported(reply.hotkey_supported),
        () => undefined,
      );
    });
  }, [visible, step, loadKeys]);

  // Try it: a press and its release of the current key, within 8 s or the hint appears.
  useEffect(() => {
    if (!visible || step !== 'shortcut' || capturing) return;
    const tracker = new PressTracker();
    setDetected(false);
    setStale(false);
    let timer: ReturnType<typeof setTimeout> | null = setTimeout(() => setStale(true), TRY_IT_STALE_MS);
    const stops = [
      holdListener(onRecordingEvent('push-to-talk-start', (payload) => tracker.start(payload?.sessionId))),
      holdListener(onRecordingEvent('push-to-talk-stop', (payload) => {
        if (!tracker.stop(payload?.sessionId)) return;
        setDetected(true);
        setStale(false);
        if (timer) clearTimeout(timer);
        timer = null;
      })),
    ];
    return () => {
      if (timer) clearTimeout(timer);
      for (const stop of stops) stop();
    };
  }, [visible, step, capturing, current]);

  const complete = () => {
    if (!readComplete() && !reported.current) {
      reported.current = true;
      captureAnalytics('onboarding_completed', true);
    }
    try {
      localStorage.setItem(ONBOARDING_COMPLETE_KEY, 'true');
    } catch {
      // Shown again next time; nothing else depends on it.
    }
    setVisible(false);
    onVisibilityChange?.(false);
  };

  const applyKey = async (store: () => Promise<string | null>) => {
    try {
      const stored = await store();
      setCurrent(stored || null);
      setKeyError(null);
    } catch (error) {
      setKeyError(nativeErrorMessage(error));
    }
  };

  const chooseRecommended = () => {
    setChoice('recommended');
    if (!shortcutsEquivalent(current, managed)) void applyKey(shortcutCommands.resetPushToTalk);
  };
  const chooseSingle = () => {
    setChoice('single');
    if (single && !shortcutsEquivalent(current, single)) void applyKey(() => shortcutCommands.set('push-to-talk', single));
  };

  const keyLabels = current ? shortcutSegments(current) : formatManagedPttLabel(managed).split(' / ')[0].split(' + ');
  const engine = (() => {
    const target = snapshot?.activeTarget ?? snapshot?.configuredTarget ?? null;
    if (!target) return 'Choosing an engine';
    return target.kind === 'local' ? `Local · ${prettyModel(target.modelId)}` : 'Cloud';
  })();

  let body: ReactNode;
  if (step === 'how') {
    body = (
      <>
        <div className="font-mono text-caption tracking-widest text-text-faint uppercase">Quillory</div>
        <RisingTitle text="Hold a key. Speak. Release." reduced={reduced} />
        <p className="text-body text-text-secondary">Dictation that lands wherever your cursor is.</p>
        <div className="grid grid-cols-3 gap-2">
          <HowCard title="Hold your key" text="Anywhere. Any app." />
          <HowCard title="Say what you mean" text="Plain speech, no commands." />
          <HowCard title="Release to paste" text="It lands where your cursor is." />
        </div>
        <p className="text-caption text-text-faint">Works in every app. On-device by default; cloud only if you turn it on.</p>
      </>
    );
  } else if (step === 'shortcut') {
    body = (
      <>
        <h2 className="text-display font-semibold">Your shortcut</h2>
        <p className="text-body text-text-secondary">Hold it to talk. Change it any time in Shortcuts.</p>
        <div className={cn('grid gap-2', single ? 'grid-cols-3' : 'grid-cols-2')}>
          <OptionCard selected={choice === 'recommended'} onClick={chooseRecommended}>
            <span className="block text-row-title font-semibold">Recommended</span>
            <span className="my-1.5 block">{managed ? <ShortcutKeys shortcut={managed} /> : <Kbd>Function</Kbd>}</span>
            <span className="block text-caption text-text-secondary">Works in every app.</span>
          </OptionCard>
          {single && (
            <OptionCard selected={choice === 'single'} onClick={chooseSingle}>
              <span className="block text-row-title font-semibold">One key</span>
              <span className="my-1.5 block">
                <ShortcutKeys shortcut={single} />
              </span>
              <span className="block text-caption text-text-secondary">{shortcutSegments(single).join(' + ')}, no combo.</span>
            </OptionCard>
          )}
          <OptionCard selected={choice === 'custom'} onClick={() => setChoice('custom')}>
            <span className="block text-row-title font-semibold">Choose my own</span>
            <Keyboard size={18} className="my-1.5 text-text-secondary" />
            <span className="block text-caption text-text-secondary">Any key or combo. Mouse 4 / 5 too.</span>
          </OptionCard>
        </div>
        {choice === 'custom' && (
          <div className="flex flex-col gap-1">
            <ShortcutCapture
              mode="push-to-talk"
              value={current}
              allowClear={false}
              layout="stack"
              onChange={(stored) => {
                setCurrent(stored);
                setKeyError(null);
              }}
              onCaptureChange={({ capturing: on }) => setPttCapturing(on)}
            />
            {pttCapturing && <p className="text-caption text-text-secondary">Press the keys you want. Esc cancels.</p>}
          </div>
        )}
        {keyError && <p className="text-caption wrap-break-word text-destructive">{keyError}</p>}
        <div className="flex items-start gap-2.5 rounded-card border border-block-stroke p-3" data-testid="try-it" data-detected={detected}>
          <span
            className={cn('mt-1 size-2 shrink-0 rounded-full', detected ? 'bg-success' : 'bg-status-idle', !detected && !reduced && !capturing && 'animate-pulse')}
          />
          <div>
            <div className="text-row-title font-semibold">{detected ? 'Key detected' : 'Try it'}</div>
            <div className="text-caption text-text-secondary">
              {detected ? (
                'Quillory received both the press and release.'
              ) : capturing ? (
                'Finish choosing a key first.'
              ) : (
                <>
                  Hold and release <Chips labels={keyLabels} /> now.
                  {stale && ' Nothing yet? Check permissions or pick another key.'}
                </>
              )}
            </div>
          </div>
        </div>
        {!hotkeySupported && (
          <p className="text-caption text-text-secondary">
            On Wayland the global listener may be unavailable. Bind a system shortcut to <code className="font-mono">xdg-open quillory://toggle-recording</code>.
          </p>
        )}
        <AdvancedSection title="Toggle-recording key (optional)">
          <p className="text-caption text-text-secondary">Press once to start hands-free, press again to stop and insert.</p>
          <ShortcutCapture mode="toggle-recording" value={toggleKey} onChange={(stored) => setToggleKey(stored)} onCaptureChange={({ capturing: on }) => setToggleCapturing(on)} />
        </AdvancedSection>
      </>
    );
  } else {
    body = (
      <div className="flex flex-col items-center gap-3 text-center">
        <LogoImage size={96} />
        <RisingTitle text="You're set." reduced={reduced} />
        <p className="text-body text-text-secondary">Hold your key in any app and speak.</p>
        <span className="sr-only">{current ? shortcutSegments(current).join(' + ') : formatManagedPttLabel(managed)}</span>
        <dl className="grid w-full max-w-sm grid-cols-[auto_1fr] gap-x-4 gap-y-2 text-left text-row">
          <dt className="text-text-secondary">Hold</dt>
          <dd>{current ? <ShortcutKeys shortcut={current} /> : managed ? <ShortcutKeys shortcut={managed} /> : <Kbd>Function</Kbd>}</dd>
          <dt className="text-text-secondary">Engine</dt>
          <dd>{engine}</dd>
          <dt className="text-text-secondary">Text goes</dt>
          <dd>{copyToClipboard ? 'To your clipboard' : 'Into the focused app'}</dd>
        </dl>
      </div>
    );
  }

  return (
    <DialogPrimitive.Root open={visible} onOpenChange={(open) => !open && complete()}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/60" />
        <DialogPrimitive.Content
          ref={layer}
          onOpenAutoFocus={(event) => {
            focus.remember();
            event.preventDefault();
          }}
          onCloseAutoFocus={focus.giveBack}
          onPointerDownOutside={keepOpenForWindowBand}
          aria-describedby={undefined}
          data-testid="onboarding"
          data-step={step}
          className="fixed top-1/2 left-1/2 z-50 flex max-h-[calc(100%-32px)] w-[calc(100%-32px)] max-w-2xl -translate-x-1/2 -translate-y-1/2 flex-col gap-3 overflow-y-auto rounded-panel border border-panel-stroke bg-pane p-6 text-text-primary shadow-(--shadow-overlay)"
        >
          <DialogPrimitive.Title className="sr-only">Welcome to Quillory</DialogPrimitive.Title>
          {body}
          <div className="mt-2 flex items-center gap-2">
            {index > 0 && (
              <Button variant="ghost" onClick={() => setIndex(index - 1)}>
                Back
              </Button>
            )}
            {step !== 'done' && (
              <Button variant="ghost" onClick={complete}>
                Skip for now
              </Button>
            )}
            <div className="flex flex-1 justify-center">
              <StepDots index={index} />
            </div>
            {step !== 'done' ? (
              <Button disabled={capturing} onClick={() => setIndex(index + 1)}>
                Continue
              </Button>
            ) : (
              <>
                {onNavigate && (
                  <Button
                    variant="outline"
                    onClick={() => {
                      complete();
                      onNavigate('settings');
                    }}
                  >
                    Open Settings
                  </Button>
                )}
                <Button onClick={complete}>Start dictating</Button>
              </>
            )}
          </div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
