/**
 * The dashboard window: its own title bar, the sidebar with five pages,
 * the current page, the dialogs above every page, and fresh data each
 * time the window comes back to the front.
 */
import { Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { dictionaryResource } from '../stores/dictionary';
import { dictionaryClient } from '../native/dictionary';
import { historyActions, historyPageResource, recentHistoryResource, refreshHistoryData, setHistoryQuery, startHistorySync, statisticsResource } from '../stores/history';
import { emailSupport } from '../entry/AppErrorBoundary';
import { lazyWithRetry } from '../entry/lazyWithRetry';
import { invoke, listen, nativeCommand, nativeErrorMessage } from '../native/commands';
import type { HistoryRecord } from '../native/records';
import { onFocusChanged } from '../native/shell';
import { captureAnalytics } from '../observability/analytics';
import { notificationStore } from '../stores/notifications';
import { ConfirmDialog, useResource } from './blocks';
import { HistoryPage, type FocusRequest } from './history/HistoryPage';
import { HomePage } from './home/HomePage';
import { PermissionsBanner } from './shell/PermissionsBanner';
import { SignInGate } from './shell/account';
import { Sidebar, type DashboardPageName } from './shell/Sidebar';
import { TitleBand } from './shell/TitleBand';
import { ShortcutsView } from './shortcuts/ShortcutsView';
import { UpdateSidebarEntry } from './update/UpdateSidebarEntry';
import { BACKGROUND_EVERY_MS, BACKGROUND_FIRST_MS, BACKGROUND_MIN_GAP_MS, useUpdater } from './update/useUpdater';
import WhatsNewModal from './whatsnew/WhatsNewModal';

const SettingsView = lazyWithRetry(() => import('./settings/SettingsView'));
const DictionaryView = lazyWithRetry(() => import('./dictionary/DictionaryView'));
const OnboardingOverlay = lazyWithRetry(() => import('./onboarding/OnboardingOverlay'));
const ShareStatsDialog = lazyWithRetry(() => import('./stats/ShareStatsDialog'));

export const NARROW_WIDTH = 768;
export const FOCUS_REFRESH_MS = 10_000;
export const SEARCH_DEBOUNCE_MS = 250;
export const ONBOARDING_COMPLETE_KEY = 'quillory_onboarding_complete';
export const OPEN_HISTORY_EVENT = 'quillory-open-history';
const RECORD_ID_LIMIT = 255;

const isNarrow = () => window.innerWidth < NARROW_WIDTH;

function onboardingComplete(): boolean {
  try {
    return localStorage.getItem(ONBOARDING_COMPLETE_KEY) === 'true';
  } catch {
    return false;
  }
}

/** The history page, the recent dictations and the statistics, kept subscribed while the dashboard lives. */
function useHistoryData() {
  useResource(historyPageResource);
  useResource(recentHistoryResource);
  useResource(statisticsResource);
  useEffect(() => {
    startHistorySync();
  }, []);
}

export default function Dashboard() {
  useHistoryData();
  const [page, setPage] = useState<DashboardPageName>('home');
  const [sidebarCollapsed, setSidebarCollapsed] = useState(isNarrow);
  // Stays set until the onboarding overlay reports itself hidden.
  const [onboardingVisible, setOnboardingVisible] = useState(() => !onboardingComplete());
  const [shareOpen, setShareOpen] = useState(false);
  const updater = useUpdater();
  const { checkForUpdates } = updater;
  const lastTriggeredCheck = useRef<number | null>(null);
  const [search, setSearch] = useState('');
  const [focusRequest, setFocusRequest] = useState<FocusRequest | null>(null);
  const [focusedRecord, setFocusedRecord] = useState<HistoryRecord | null>(null);
  const [exporting, setExporting] = useState(false);
  const [clearOpen, setClearOpen] = useState(false);
  const lastFocusRefresh = useRef(0);
  const reportedScreen = useRef<DashboardPageName | null>(null);
  const mounted = useRef(true);
  const history = useResource(historyPageResource);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Screen analytics: once per change of page.
  useEffect(() => {
    if (reportedScreen.current === page) return;
    reportedScreen.current = page;
    captureAnalytics('screen_viewed', null, page);
  }, [page]);

  // The sidebar follows the window across the breakpoint only; the toggle's choice holds until then.
  useEffect(() => {
    let narrow = isNarrow();
    const onResize = () => {
      const now = isNarrow();
      if (now === narrow) return;
      narrow = now;
      setSidebarCollapsed(now);
    };
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  // Ctrl+Shift+F or Super+Shift+F anywhere: write to support.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!event.shiftKey || !(event.ctrlKey || event.metaKey) || (event.key !== 'F' && event.key !== 'f')) return;
      event.preventDefault();
      void emailSupport();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);

  // Coming back to the window refreshes the data, at most every 10 s, then
  // gives the background update check its chance. Both clocks start again
  // whenever the update check changes (the package type became known).
  useEffect(() => {
    lastFocusRefresh.current = 0;
    lastTriggeredCheck.current = null;
    const trigger = () => {
      const now = Date.now();
      if (lastTriggeredCheck.current !== null && now - lastTriggeredCheck.current < BACKGROUND_MIN_GAP_MS) return;
      lastTriggeredCheck.current = now;
      void checkForUpdates(true);
    };
    const first = setTimeout(trigger, BACKGROUND_FIRST_MS);
    const every = setInterval(trigger, BACKGROUND_EVERY_MS);
    const stop = onFocusChanged((focused) => {
      if (!focused) return;
      const now = Date.now();
      if (now - lastFocusRefresh.current >= FOCUS_REFRESH_MS) {
        lastFocusRefresh.current = now;
        void refreshHistoryData();
        void dictionaryResource.invalidate();
      }
      trigger();
    });
    return () => {
      clearTimeout(first);
      clearInterval(every);
      stop();
    };
  }, [checkForUpdates]);

  // The search reaches the history store 250 ms after the last keystroke (and once at start).
  useEffect(() => {
    const timer = setTimeout(() => setHistoryQuery(0, search), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [search]);

  // The focused record is read again whenever the request or the history changes.
  const revision = history.data.revision;
  useEffect(() => {
    if (!focusRequest) {
      setFocusedRecord(null);
      return;
    }
    let current = true;
    dictionaryClient.getHistoryRecord(focusRequest.id).then(
      (record) => {
        if (current) setFocusedRecord(record as unknown as HistoryRecord);
      },
      () => {
        if (!current) return;
        setFocusedRecord(null);
        setFocusRequest(null);
        notificationStore.addNotification('info', 'That dictation is no longer in retained history.');
      },
    );
    return () => {
      current = false;
    };
  }, [focusRequest, revision]);

  const openHistoryOn = useCallback((request: FocusRequest, record?: HistoryRecord) => {
    setPage('history');
    setSearch('');
    if (record) setFocusedRecord(record);
    setFocusRequest(request);
  }, []);

  // The dictionary page's "Open dictation".
  useEffect(() => {
    const onOpen = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (typeof detail !== 'string' || detail.length === 0 || detail.length > RECORD_ID_LIMIT) return;
      openHistoryOn({ id: detail, key: Date.now(), edit: false });
    };
    window.addEventListener(OPEN_HISTORY_EVENT, onOpen);
    return () => window.removeEventListener(OPEN_HISTORY_EVENT, onOpen);
  }, [openHistoryOn]);

  // The native correction shortcut: open the newest dictation for editing.
  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    let stopped = false;
    listen('correct-last-dictation', () => {
      nativeCommand('get_history_page', { offset: 0, limit: 1, query: '' }).then(
        (latest) => {
          if (!mounted.current) return;
          const record = latest.records[0];
          if (record) openHistoryOn({ id: record.id, key: Date.now(), edit: true }, record);
          else {
            setPage('history');
            setSearch('');
            notificationStore.addNotification('info', 'Dictate something first, then correct it here.');
          }
        },
        () => {
          if (mounted.current) notificationStore.addNotification('error', 'Could not open the latest dictation.');
        },
      );
    }).then(
      (fn) => {
        if (stopped) void fn().catch(() => undefined);
        else unlisten = fn;
      },
      (error) => console.error('Could not listen for correct-last-dictation:', error),
    );
    return () => {
      stopped = true;
      void unlisten?.().catch(() => undefined);
    };
  }, [openHistoryOn]);

  const deleteRecord = useCallback((id: string) => {
    setFocusRequest((request) => (request?.id === id ? null : request));
    historyActions.remove(id).catch((error) => {
      console.error('Failed to delete record:', error);
      notificationStore.addNotification('error', 'Could not delete this transcription.');
    });
  }, []);

  const exportHistory = async () => {
    if (exporting || history.data.records.length === 0) return;
    setExporting(true);
    try {
      const reply = await invoke<{ path?: unknown; record_count?: unknown } | null>('export_history');
      // No answer or an empty path: the user cancelled the save dialog.
      if (!reply || typeof reply.path !== 'string' || reply.path === '') return;
      const count = Number(reply.record_count);
      notificationStore.addNotification('success', `Exported ${count} transcription${count === 1 ? '' : 's'} to CSV.`);
    } catch (error) {
      notificationStore.addNotification('error', 'Failed to export history: ' + nativeErrorMessage(error));
    } finally {
      setExporting(false);
    }
  };

  const clearHistory = () => {
    setFocusRequest(null);
    historyActions.clear().catch((error) => {
      console.error('Failed to clear history:', error);
      notificationStore.addNotification('error', 'Could not clear history.');
    });
  };

  const sidebarShown = !sidebarCollapsed;
  const gated = page === 'home' || page === 'history' || page === 'dictionary';

  const content = (() => {
    switch (page) {
      case 'home':
        return (
          <HomePage
            onOpenShortcuts={() => setPage('shortcuts')}
            onOpenSettings={() => setPage('settings')}
            onOpenHistory={() => setPage('history')}
            onShareStats={() => setShareOpen(true)}
            onDelete={deleteRecord}
          />
        );
      case 'history':
        return (
          <HistoryPage
            search={search}
            onSearchChange={setSearch}
            focusRequest={focusRequest}
            focusedRecord={focusedRecord}
            exporting={exporting}
            onExport={() => void exportHistory()}
            onRequestClear={() => setClearOpen(true)}
            onDelete={deleteRecord}
          />
        );
      case 'dictionary':
        return <DictionaryView />;
      case 'shortcuts':
        return <ShortcutsView />;
      case 'settings':
        return <SettingsView updater={updater} />;
    }
  })();

  const body = (
    <>
      {!onboardingVisible && <PermissionsBanner />}
      {content}
    </>
  );

  return (
    <div data-window="dashboard" className="flex h-screen flex-col overflow-hidden bg-canvas text-text-primary">
      <TitleBand sidebarShown={sidebarShown} onToggleSidebar={() => setSidebarCollapsed((collapsed) => !collapsed)} />
      <div className="flex min-h-0 flex-1 px-3.5 pb-3.5">
        <Sidebar
          shown={sidebarShown}
          current={page}
          onNavigate={setPage}
          footer={
            updater.updateAvailable && (
              <UpdateSidebarEntry version={updater.updateVersion} onClick={() => void updater.confirmUpdate()} tabIndex={sidebarShown ? undefined : -1} />
            )
          }
        />
        <div className="flex min-w-0 flex-1 flex-col overflow-hidden rounded-panel border border-panel-stroke bg-pane">
          <main className="min-h-0 flex-1 overflow-y-auto px-5 pb-5" data-testid="dashboard-main">
            <div className="flex min-h-full flex-col gap-4 pt-5">{gated ? <SignInGate>{body}</SignInGate> : body}</div>
          </main>
        </div>
      </div>
      <ConfirmDialog
        open={clearOpen}
        onOpenChange={setClearOpen}
        variant="destructive"
        title="Clear all history?"
        description="This will permanently delete all transcription records. Your usage statistics will be kept."
        confirmLabel="Clear All"
        cancelLabel="Cancel"
        onConfirm={clearHistory}
      />
      <ConfirmDialog
        open={updater.updateAvailable}
        onOpenChange={(open) => !open && updater.dismissUpdate()}
        title="Update Available"
        description={`Version ${updater.updateVersion ?? 'unknown'} is ready to download and install. The app will restart automatically.`}
        confirmLabel="Download & Install"
        cancelLabel="Cancel"
        onConfirm={() => void updater.confirmUpdate()}
      />
      <WhatsNewModal />
      <Suspense fallback={null}>
        {onboardingVisible && <OnboardingOverlay onNavigate={setPage} onVisibilityChange={setOnboardingVisible} />}
        {shareOpen && <ShareStatsDialog open={shareOpen} onOpenChange={setShareOpen} />}
      </Suspense>
    </div>
  );
}
