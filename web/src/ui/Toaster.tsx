import { useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { cn } from './cn';
import { notificationStore, useNotifications, type Notification, type NotificationType } from '../stores/notifications';
import { TONE_DOT, type Tone } from './tones';

const DOT: Record<NotificationType, Tone> = { success: 'success', error: 'danger', info: 'info', warning: 'warning' };

/**
 * One toast. A long message (a native failure can be pages long) shows its
 * first four lines and "Show all", which opens the whole text in a box of
 * its own that scrolls, so the toast and its Dismiss button stay on screen.
 */
function Toast({ notification }: { notification: Notification }) {
  const [shown, setShown] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [clamped, setClamped] = useState(false);
  const text = useRef<HTMLParagraphElement>(null);
  const textId = useId();
  useEffect(() => {
    const timer = setTimeout(() => setShown(true), 10);
    return () => clearTimeout(timer);
  }, []);
  useLayoutEffect(() => {
    const element = text.current;
    if (element && !expanded) setClamped(element.scrollHeight > element.clientHeight + 1);
  }, [notification.message, expanded]);
  return (
    <div
      data-toast={notification.type}
      className={cn(
        'pointer-events-auto flex items-start gap-2.5 rounded-card border border-block-stroke bg-menu-plate px-3 py-2.5 shadow-overlay',
        'transition-[opacity,transform] duration-(--dur-appearance) ease-(--ease-out)',
        shown ? 'translate-y-0 opacity-100' : 'translate-y-2 opacity-0',
      )}
    >
      <span className={cn('mt-1.5 size-1.5 shrink-0 rounded-full', TONE_DOT[DOT[notification.type]])} />
      <div className="min-w-0 flex-1">
        <p
          ref={text}
          id={textId}
          tabIndex={expanded ? 0 : undefined}
          className={cn('text-row wrap-anywhere text-text-primary', expanded ? 'max-h-[40vh] overflow-y-auto' : 'line-clamp-4')}
        >
          {notification.message}
        </p>
        {(clamped || expanded) && (
          <button
            type="button"
            aria-expanded={expanded}
            aria-controls={textId}
            onClick={() => setExpanded(!expanded)}
            className="mt-1 cursor-pointer rounded-chip text-caption text-text-secondary hover:text-text-primary"
          >
            {expanded ? 'Show less' : 'Show all'}
          </button>
        )}
      </div>
      <button
        type="button"
        onClick={() => notificationStore.removeNotification(notification.id)}
        className="shrink-0 cursor-pointer rounded-chip px-1.5 text-caption text-text-secondary hover:bg-hover-fill hover:text-text-primary"
      >
        Dismiss
      </button>
    </div>
  );
}

/** The dashboard's toasts, newest last, at the bottom right. */
export function Toaster() {
  const notifications = useNotifications();
  if (notifications.length === 0) return null;
  return (
    <div
      aria-live="polite"
      role="status"
      className="pointer-events-none fixed right-0 bottom-0 z-50 flex w-full flex-col gap-2 p-3 sm:w-[360px]"
    >
      {notifications.map((notification) => (
        <Toast key={notification.id} notification={notification} />
      ))}
    </div>
  );
}
