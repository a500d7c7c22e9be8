/**
 * The dashboard's update state: package support, background and manual
 * checks (one at a time, one retry per page life), the install with its
 * progress, and the restart that ends this page.
 */
import { useCallback, useEffect, useRef, useState } from 'react';
import { relaunchApp } from '../../native/app';
import { nativeErrorMessage } from '../../native/commands';
import { getBundleType, getVersion } from '../../native/shell';
import { checkUpdate, closeUpdate, downloadAndInstall, type UpdateHandle } from '../../native/updater';
import { captureAnalytics } from '../../observability/analytics';
import { breadcrumb, captureException } from '../../observability/reporting';
import { notificationStore } from '../../stores/notifications';
import {
  LOADING_SUPPORT,
  isCrossVolumeInstallError,
  isNetworkError,
  progressPercent,
  supportFor,
  updaterHeaders,
  type UpdateSupport,
} from './updateSupport';

export const RETRY_DELAY_MS = 30_000;
export const CROSS_VOLUME_MESSAGE =
  "Quillory can't update from this location — usually a sign it's running from the installer disk image or Downloads. Drag Quillory.app into Applications, open it from there, then update again.";

export interface Updater {
  checkForUpdates: (silent?: boolean) => Promise<void>;
  isChecking: boolean;
  isDownloading: boolean;
  downloadProgress: number | null;
  updateAvailable: boolean;
  updateVersion: string | null;
  updateSupport: UpdateSupport;
  confirmUpdate: () => Promise<void>;
  dismissUpdate: () => void;
}

// Worked out once per page: the version does not change while it runs.
let headersPromise: Promise<Record<string, string>> | null = null;
function requestHeaders(): Promise<Record<string, string>> {
  headersPromise ??= getVersion().then(
    (version) => updaterHeaders(typeof version === 'string' ? version : null),
    () => updaterHeaders(null),
  );
  return headersPromise;
}

export function useUpdater(): Updater {
  const [support, setSupport] = useState<UpdateSupport>(LOADING_SUPPORT);
  const [isChecking, setChecking] = useState(false);
  const [isDownloading, setDownloading] = useState(false);
  const [downloadProgress, setProgress] = useState<number | null>(null);
  const [updateAvailable, setAvailable] = useState(false);
  const [updateVersion, setVersion] = useState<string | null>(null);
  const handle = useRef<UpdateHandle | null>(null);
  const inFlight = useRef(false);
  const retryScheduled = useRef(false);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    getBundleType().then(
      (type) => mounted.current && setSupport(supportFor(typeof type === 'string' ? type : null)),
      () => mounted.current && setSupport(supportFor(null)),
    );
    return () => {
      mounted.current = false;
      if (retryTimer.current) clearTimeout(retryTimer.current);
    };
  }, []);

  const checkForUpdates = useCallback(
    async function check(silent = false): Promise<void> {
      if (!support.canAutoUpdate) {
        if (!silent && support.status) notificationStore.addNotification('info', support.status);
        return;
      }
      if (inFlight.current) return;
      inFlight.current = true;
      setChecking(true);
      try {
        const found = await checkUpdate(await requestHeaders());
        if (found) {
          captureAnalytics('update_available');
          if (handle.current && handle.current.rid !== found.rid) closeUpdate(handle.current);
          handle.current = found;
          setVersion(found.version);
          setAvailable(true);
        } else if (!silent) {
          notificationStore.addNotification('info', "You're on the latest version");
        }
      } catch (error) {
        const message = nativeErrorMessage(error);
        if (!silent) notificationStore.addNotification('error', 'Update check failed: ' + message);
        if (isNetworkError(message)) {
          breadcrumb('updater', 'update check failed (network): ' + message, { silent, phase: 'check' }, 'warning');
        } else {
          captureException(error, {
            category: 'updater',
            level: 'warning',
            tags: { 'updater.silent': String(silent), 'updater.phase': 'check' },
          });
        }
        if (!retryScheduled.current) {
          retryScheduled.current = true;
          breadcrumb('updater', 'scheduling single retry of failed update check', { delayMs: RETRY_DELAY_MS });
          retryTimer.current = setTimeout(() => {
            retryTimer.current = null;
            void check(true);
          }, RETRY_DELAY_MS);
        }
      } finally {
        inFlight.current = false;
        if (mounted.current) setChecking(false);
      }
    },
    [support],
  );

  const confirmUpdate = useCallback(async () => {
    const update = handle.current;
    if (!update) return;
    // The install owns the handle from here; a dismissal must not close it.
    handle.current = null;
    captureAnalytics('update_install_started');
    setDownloading(true);
    setProgress(0);
    setAvailable(false);
    let total = 0;
    let received = 0;
    try {
      await downloadAndInstall(update, (event) => {
        if (event.event === 'Started') {
          total = Number(event.data?.contentLength) || 0;
        } else if (event.event === 'Progress') {
          received += Number(event.data?.chunkLength) || 0;
          setProgress(progressPercent(received, total));
        } else if (event.event === 'Finished') {
          setProgress(100);
        }
      });
      captureAnalytics('update_installed', true);
      await relaunchApp();
    } catch (error) {
      const message = nativeErrorMessage(error);
      captureAnalytics('update_failed', false);
      if (isCrossVolumeInstallError(message)) {
        notificationStore.addNotification('error', CROSS_VOLUME_MESSAGE, 0);
        breadcrumb('updater', 'update install failed (cross-volume): ' + message, { phase: 'install' }, 'warning');
      } else {
        notificationStore.addNotification('error', 'Update failed: ' + message);
      }
      closeUpdate(update);
      setDownloading(false);
      setProgress(null);
    }
  }, []);

  const dismissUpdate = useCallback(() => {
    setAvailable(false);
    setVersion(null);
    if (handle.current) closeUpdate(handle.current);
    handle.current = null;
  }, []);

  return {
    checkForUpdates,
    isChecking,
    isDownloading,
    downloadProgress,
    updateAvailable,
    updateVersion,
    updateSupport: support,
    confirmUpdate,
    dismissUpdate,
  };
}

export const BACKGROUND_FIRST_MS = 3000;
export const BACKGROUND_EVERY_MS = 1_800_000;
export const BACKGROUND_MIN_GAP_MS = 300_000;
