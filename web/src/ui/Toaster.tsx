import { useEffect, useState } from 'react';
import { cn } from './cn';
import { notificationStore, useNotifications, type Notification, type NotificationType } from '../stores/notifications';
import { TONE_DOT, type Tone } from './tones';

const DOT: Record<NotificationType, Tone> = { success: 'success', error: 'danger', info: 'info', warning: 'warning' };

function Toast({ notification }: { notification: Notification }) {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setShown(true), 10);
    return () => clearTimeout(timer);
  }, []);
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
      <p className="min-w-0 flex-1 text-row wrap-anywhere text-text-primary">{notification.message}</p>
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
