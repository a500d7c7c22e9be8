/** The dashboard's toasts: the newest 50, each removed after its duration unless that is 0. */
import { useSyncExternalStore } from 'react';

export type NotificationType = 'success' | 'error' | 'info' | 'warning';

export interface Notification {
  id: string;
  type: NotificationType;
  message: string;
  duration: number;
}

export const MAX_NOTIFICATIONS = 50;

function createNotificationStore() {
  let notifications: Notification[] = [];
  let counter = 0;
  const listeners = new Set<() => void>();
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  const publish = (next: Notification[]) => {
    notifications = next;
    for (const listener of [...listeners]) listener();
  };
  const removeNotification = (id: string) => {
    const timer = timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.delete(id);
    if (notifications.some((n) => n.id === id)) publish(notifications.filter((n) => n.id !== id));
  };
  const addNotification = (type: NotificationType, message: string, duration = 4000): string => {
    const id = `notif-${++counter}-${Date.now()}`;
    const next = [...notifications, { id, type, message, duration }];
    for (const dropped of next.slice(0, Math.max(0, next.length - MAX_NOTIFICATIONS))) {
      const timer = timers.get(dropped.id);
      if (timer !== undefined) clearTimeout(timer);
      timers.delete(dropped.id);
    }
    publish(next.slice(-MAX_NOTIFICATIONS));
    if (duration > 0) timers.set(id, setTimeout(() => removeNotification(id), duration));
    return id;
  };
  return {
    getSnapshot: () => notifications,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    addNotification,
    removeNotification,
  };
}

export const notificationStore = createNotificationStore();

export function useNotifications(): Notification[] {
  return useSyncExternalStore(notificationStore.subscribe, notificationStore.getSnapshot);
}
