/**
 * Records a new shortcut from the keyboard or a side mouse button, with
 * the native listener paused meanwhile, and saves or clears it.
 */
import { Check, Loader2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { nativeErrorMessage } from '../../native/commands';
import { shortcutCommands, type ShortcutKind } from '../../native/shortcuts';
import { Button } from '../../ui/Button';
import { cn } from '../../ui/cn';
import { notificationStore } from '../../stores/notifications';
import { useFocusBackAfter } from '../../ui/focus';
import { hotkeyListenerPause } from './hotkeyListenerPause';
import { shortcutFromKeyboardEvent, shortcutsEquivalent } from './keys';
import { ShortcutKeys } from './ShortcutKeys';

export type CaptureMode = ShortcutKind;

export interface ShortcutOffer {
  key: string | null;
  label: string;
  apply: () => Promise<string | null>;
}

export interface ShortcutCaptureProps {
  mode: CaptureMode;
  value: string | null;
  onChange: (stored: string | null) => void | Promise<void>;
  quickPick?: ShortcutOffer;
  reset?: ShortcutOffer;
  allowClear?: boolean;
  disabled?: boolean;
  onCaptureChange?: (state: { capturing: boolean; ready: boolean }) => void;
  layout?: 'row' | 'stack';
}

const MESSAGES: Record<CaptureMode, { saved: string; cleared: string }> = {
  'push-to-talk': { saved: 'Push-to-talk shortcut saved and active.', cleared: 'Push-to-talk shortcut cleared.' },
  'toggle-recording': { saved: 'Toggle recording shortcut saved.', cleared: 'Toggle recording shortcut cleared.' },
};

export function ShortcutCapture({
  mode,
  value,
  onChange,
  quickPick,
  reset,
  allowClear = true,
  disabled = false,
  onCaptureChange,
  layout = 'row',
}: ShortcutCaptureProps) {
  const [capturing, setCapturing] = useState(false);
  const [ready, setReady] = useState(false);
  const [captured, setCaptured] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const readyRef = useRef(false);
  const capturingRef = useRef(false);
  // Releasing the open capture's pause resumes the listener; a second release is a no-op.
  const releaseRef = useRef<(() => void) | null>(null);
  const reportRef = useRef(onCaptureChange);
  reportRef.current = onCaptureChange;
  // The capture stands in place of "Change": the focus goes into it when it
  // opens and back to "Change" when it closes, never to the page's top.
  const changeButton = useRef<HTMLButtonElement>(null);
  const captureBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (capturing) captureBox.current?.focus({ preventScroll: true });
  }, [capturing]);
  useFocusBackAfter(capturing, () => changeButton.current);

  useEffect(() => {
    reportRef.current?.({ capturing, ready });
  }, [capturing, ready]);

  const stop = () => {
    capturingRef.current = false;
    setCapturing(false);
    setCaptured(null);
    setError(null);
  };

  // One capture: the listener pause, and the window's key and mouse presses seen before anyone else's.
  useEffect(() => {
    if (!capturing) return;
    let open = true;
    readyRef.current = false;
    setReady(false);
    const lease = hotkeyListenerPause.acquire();
    let released = false;
    const release = () => {
      if (released) return;
      released = true;
      lease.release().catch((failure) => console.error('Could not resume the shortcut listener:', failure));
    };
    releaseRef.current = release;
    lease.ready.then(
      () => {
        if (!open) return;
        readyRef.current = true;
        setReady(true);
      },
      (failure) => {
        if (!open) return;
        notificationStore.addNotification('error', 'Could not prepare shortcut capture: ' + nativeErrorMessage(failure));
        stop();
      },
    );

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.code === 'Escape' || event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        stop();
        return;
      }
      if (!readyRef.current) return;
      event.preventDefault();
      event.stopPropagation();
      if (event.repeat) return;
      const shortcut = shortcutFromKeyboardEvent(event);
      if (shortcut) {
        setCaptured(shortcut);
        setError(null);
      }
    };
    const onMouseDown = (event: MouseEvent) => {
      if (!readyRef.current || (event.button !== 3 && event.button !== 4)) return;
      event.preventDefault();
      event.stopPropagation();
      setCaptured(event.button === 3 ? 'Mouse4' : 'Mouse5');
      setError(null);
    };
    const onVisibility = () => {
      if (document.hidden) stop();
    };
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('mousedown', onMouseDown, true);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      open = false;
      readyRef.current = false;
      window.removeEventListener('keydown', onKeyDown, true);
      window.removeEventListener('mousedown', onMouseDown, true);
      document.removeEventListener('visibilitychange', onVisibility);
      if (releaseRef.current === release) releaseRef.current = null;
      release();
    };
  }, [capturing]);

  const apply = async (message: string, action: () => Promise<string | null>) => {
    setBusy(true);
    try {
      const stored = await action();
      // The listener runs again at once, before the toast says the new shortcut is active.
      if (capturingRef.current) releaseRef.current?.();
      stop();
      notificationStore.addNotification('success', message);
      await onChange(stored);
    } catch (failure) {
      const text = nativeErrorMessage(failure);
      setError(text);
      notificationStore.addNotification('error', text);
    } finally {
      setBusy(false);
    }
  };

  const store = (key: string | null) => () => shortcutCommands.set(mode, key);

  const start = () => {
    setCaptured(null);
    setError(null);
    capturingRef.current = true;
    setCapturing(true);
  };

  const locked = disabled || busy;
  const align = layout === 'stack' ? 'items-center' : 'items-end';

  if (capturing) {
    return (
      <div ref={captureBox} tabIndex={-1} className={cn('flex flex-col gap-1.5 rounded-row', align)} data-capture={mode}>
        <div className="flex items-center gap-2">
          {captured ? (
            <ShortcutKeys shortcut={captured} size={layout === 'stack' ? 'lg' : 'default'} />
          ) : (
            <span className="inline-flex h-6 items-center rounded-full border border-dashed border-brand/60 px-2.5 text-caption text-text-secondary">
              {ready ? 'Press keys…' : 'One moment…'}
            </span>
          )}
          <Button size="sm" disabled={!captured || locked} onClick={() => captured && void apply(MESSAGES[mode].saved, store(captured))}>
            {busy ? <Loader2 className="animate-spin" /> : <Check />}
            Save
          </Button>
          <Button size="sm" variant="ghost" disabled={busy} onClick={stop}>
            Cancel
          </Button>
        </div>
        {error && <p className="text-caption wrap-break-word text-destructive">{error}</p>}
      </div>
    );
  }

  return (
    <div className={cn('flex flex-col gap-1.5', align)} data-capture-idle={mode}>
      <div className={cn('flex flex-wrap items-center gap-2', layout === 'stack' ? 'justify-center' : 'justify-end')}>
        <ShortcutKeys shortcut={value} size={layout === 'stack' ? 'lg' : 'default'} />
        <Button ref={changeButton} size="sm" variant="outline" disabled={locked} onClick={start}>
          Change
        </Button>
        {allowClear && value && (
          <Button size="sm" variant="ghost" disabled={locked} onClick={() => void apply(MESSAGES[mode].cleared, store(null))}>
            Clear
          </Button>
        )}
      </div>
      {(quickPick || reset) && (
        <div className="flex flex-wrap items-center gap-1.5">
          {quickPick && !shortcutsEquivalent(value, quickPick.key) && (
            <OfferChip label={quickPick.label} disabled={locked} onClick={() => void apply(`Push-to-talk set to ${quickPick.label}.`, quickPick.apply)} />
          )}
          {reset && !shortcutsEquivalent(value, reset.key) && (
            <OfferChip label={reset.label} disabled={locked} onClick={() => void apply(`Push-to-talk reset to ${reset.label}.`, reset.apply)} />
          )}
        </div>
      )}
    </div>
  );
}

function OfferChip({ label, disabled, onClick }: { label: string; disabled: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onClick}
      className="h-6 cursor-pointer rounded-full border border-block-stroke bg-chip-fill px-2.5 text-caption text-text-secondary hover:text-text-primary disabled:pointer-events-none disabled:opacity-45"
    >
      {label}
    </button>
  );
}
