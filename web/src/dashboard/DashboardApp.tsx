/**
 * The dashboard window: its own title bar, the sidebar with five pages,
 * the current page, the dialogs above every page, and fresh data each
 * time the window comes back to the front.
 */
import { Suspense, useEffect, useRef, useState } from 'react';
import { dictionaryResource } from '../stores/dictionary';
import { historyPageResource, recentHistoryResource, refreshHistoryData, startHistorySync, statisticsResource } from '../stores/history';
import { emailSupport } from '../entry/AppErrorBoundary';
import { lazyWithRetry } from '../entry/lazyWithRetry';
import { onFocusChanged } from '../native/shell';
import { captureAnalytics } from '../observability/analytics';
import { focusWentAway, restoreFocus, takePageFocus } from '../ui/focus';
import { ConfirmDialog } from './blocks';
import { useResource } from '../stores/resourceStore';
import { HistoryPage } from './history/HistoryPage';
import { useHistoryRequests } from './history/useHistoryRequests';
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
export const ONBOARDING_COMPLETE_KEY = 'quillory_onboarding_complete';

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
  const [clearOpen, setClearOpen] = useState(false);
  const lastFocusRefresh = useRef(0);
  const reportedScreen = useRef<DashboardPageName | null>(null);
  const historyState = useHistoryRequests(() => setPage('history'));
  // The clear-history confirmation opens from a menu item that is gone when it closes.
  const historyMenuButton = useRef<HTMLButtonElement>(null);

  // Back from a screen that replaced it (the greeting after a sign-in): the
  // keyboard goes on in the page, not from the top of the window.
  useEffect(() => {
    if (takePageFocus()) restoreFocus(null);
  }, []);

  // A page switched from a control of the page it replaces (Home's
  // "Engine", a flow that opens History) takes that control away: the
  // keyboard goes on from the new page's main region.
  const shownPage = useRef(page);
  useEffect(() => {
    if (shownPage.current === page) return;
    shownPage.current = page;
    if (focusWentAway()) restoreFocus(null);
  }, [page]);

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
            onDelete={historyState.deleteRecord}
          />
        );
      case 'history':
        return (
          <HistoryPage
            search={historyState.search}
            onSearchChange={historyState.setSearch}
            focusRequest={historyState.focusRequest}
            focusedRecord={historyState.focusedRecord}
            exporting={historyState.exporting}
            onExport={() => void historyState.exportHistory()}
            onRequestClear={() => setClearOpen(true)}
            menuButtonRef={historyMenuButton}
            onDelete={historyState.deleteRecord}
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

  // A page loaded on demand draws nothing in its place while it loads: the
  // title band, the sidebar and the banner stay as they are.
  const body = (
    <>
      {!onboardingVisible && <PermissionsBanner />}
      <Suspense fallback={null}>{content}</Suspense>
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
          <main tabIndex={-1} className="min-h-0 flex-1 overflow-y-auto px-5 pb-5 outline-hidden" data-testid="dashboard-main">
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
        onConfirm={historyState.clearHistory}
        returnFocus={historyMenuButton}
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
