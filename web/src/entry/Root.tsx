/**
 * What each window shows: the dashboard (label "dashboard") behind sign-in
 * and first-run setup, or the recording pill (any other label), which is
 * never gated by sign-in.
 */
import { Suspense, useEffect, useRef, useState, type ReactNode } from 'react';
import { useAuth } from '../stores/auth/store';
import { showWidgetWindow, windowLabel } from '../native/app';
import { captureException, setTag } from '../observability/reporting';
import { useAppUpdateState } from '../screens/useAppUpdateState';
import { LoadingScreen, SignInScreen, SignInStatusScreen, WelcomeBackScreen } from '../screens/SignInScreens';
import { Setup } from '../screens/Setup';
import { transcriptionStore, useTranscriptionSnapshot } from '../stores/transcription';
import { focusPageWhenShown } from '../ui/focus';
import { Toaster } from '../ui/Toaster';
import { InitialWidget } from '../pill/pillParts';
import { lazyWithRetry } from './lazyWithRetry';
import { LaunchSplash, markLaunchSplashPlayed, shouldPlayLaunchSplash } from './LaunchSplash';

const DashboardChunk = lazyWithRetry(() => import('../dashboard/DashboardApp'));
const PillChunk = lazyWithRetry(() => import('../pill/PillApp'));
// The overlays are rare: they load when first shown.
const SessionExpiredOverlay = lazyWithRetry(async () => ({ default: (await import('../screens/Overlays')).SessionExpiredOverlay }));
const UpdateRequiredOverlay = lazyWithRetry(async () => ({ default: (await import('../screens/Overlays')).UpdateRequiredOverlay }));

function PillWindow() {
  const snapshot = useTranscriptionSnapshot();
  useAuth();
  useEffect(() => {
    const root = document.documentElement;
    root.classList.add('widget-transparent');
    if (/Windows/.test(navigator.userAgent)) root.classList.add('widget-opaque');
    showWidgetWindow().catch((error) => console.error('[AuthWrapper] show_widget_window failed:', error));
    return () => root.classList.remove('widget-transparent', 'widget-opaque');
  }, []);
  if (!snapshot || !snapshot.setupComplete) return <InitialWidget checkingModel={!snapshot} />;
  return <PillChunk />;
}

function DashboardWindow({ children, updateGate }: { children: ReactNode; updateGate: boolean }) {
  const auth = useAuth();
  const snapshot = useTranscriptionSnapshot();
  const [earlierSession, setEarlierSession] = useState(false);
  const awaiting = useRef(false);
  const [welcome, setWelcome] = useState(false);

  useEffect(() => {
    if (auth.isAuthenticated) {
      setEarlierSession(true);
      if (awaiting.current && auth.status === 'authenticated') setWelcome(true);
      awaiting.current = false;
    } else if (auth.status === 'loading' && auth.initialized) {
      // A sign-in the user watches; the silent restore at start is not one.
      awaiting.current = true;
    } else if (auth.status === 'unauthenticated') {
      setEarlierSession(false);
    }
  }, [auth.isAuthenticated, auth.status, auth.initialized]);

  const refreshAfterSetup = () => void transcriptionStore.refresh().catch((error) => console.error('Could not reread the transcription state:', error));

  if (!auth.initialized) return <LoadingScreen />;
  if ((auth.status === 'loading' || auth.status === 'error') && !auth.isAuthenticated && !earlierSession) return <SignInStatusScreen />;
  if (welcome && auth.isAuthenticated)
    return (
      <WelcomeBackScreen
        onComplete={() => {
          focusPageWhenShown();
          setWelcome(false);
        }}
      />
    );
  if (auth.isAuthenticated) {
    if (!snapshot) return <LoadingScreen caption="Checking your model" />;
    if (snapshot.setupComplete) return <>{children}</>;
    return <Setup onComplete={refreshAfterSetup} />;
  }
  if (earlierSession) {
    if (!snapshot) return <LoadingScreen caption="Checking your model" />;
    if (!snapshot.setupComplete) return <Setup onComplete={refreshAfterSetup} />;
    // Under the update gate the session overlay waits: only the topmost
    // modal layer may hold the keyboard.
    return (
      <>
        {children}
        {!updateGate && (
          <Suspense fallback={null}>
            <SessionExpiredOverlay message={auth.error} waiting={auth.status === 'loading'} onSignIn={auth.startLogin} />
          </Suspense>
        )}
      </>
    );
  }
  return <SignInScreen />;
}

function DashboardWithUpdateGate({ children }: { children: ReactNode }) {
  const update = useAppUpdateState();
  const required = update?.required === true;
  return (
    <>
      <DashboardWindow updateGate={required}>{children}</DashboardWindow>
      {required && (
        <Suspense fallback={null}>
          <UpdateRequiredOverlay state={update} />
        </Suspense>
      )}
    </>
  );
}

export function AuthWrapper({ label, children }: { label: string; children: ReactNode }) {
  if (label !== 'dashboard') return <PillWindow />;
  return <DashboardWithUpdateGate>{children}</DashboardWithUpdateGate>;
}

export function Root() {
  const [playing, setPlaying] = useState(() => shouldPlayLaunchSplash());
  const [revealed, setRevealed] = useState(() => !playing);
  const [label, setLabel] = useState<string | null>(null);

  useEffect(() => {
    windowLabel().then(
      (value) => {
        setTag('window.label', value);
        setLabel(value);
      },
      (error) => {
        console.error('Failed to get window label:', error);
        captureException(error, { category: 'ui', tags: { 'ui.failure_source': 'get_window_label' } });
        setLabel('main');
      },
    );
  }, []);

  if (label === null) return null;
  const dashboard = label === 'dashboard';
  return (
    <>
      {dashboard && playing && (
        <LaunchSplash
          onPrepareReveal={() => setRevealed(true)}
          onFinished={() => {
            markLaunchSplashPlayed();
            setPlaying(false);
            setRevealed(true);
          }}
        />
      )}
      {(revealed || !dashboard) && (
        <AuthWrapper label={label}>
          <Suspense fallback={null}>
            <DashboardChunk />
            <Toaster />
          </Suspense>
        </AuthWrapper>
      )}
    </>
  );
}

