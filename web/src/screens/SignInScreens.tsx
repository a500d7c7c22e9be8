/** The signed-out welcome, the pending and failed sign-in, the greeting and the loading captions. */
import { useCallback, useEffect, useRef, useState } from 'react';
import { CheckCircle2 } from 'lucide-react';
import { authStore, useAuth } from '../stores/auth/store';
import { webUrl } from '../auth/config';
import { nativeErrorMessage } from '../native/commands';
import { openUrl } from '../native/shell';
import { Button } from '../ui/Button';
import { LogoImage } from '../ui/LogoImage';
import { Notice } from '../ui/Notice';
import { Actions, Body, Eyebrow, Headline, HeroMark, ScreenShell, WaitingBar } from './ScreenShell';

const open = (path: string) => openUrl(webUrl + path).catch((error) => console.error('Failed to open link:', error));

export function FlowInProgressHero({
  onReopen,
  onGoBack,
  reopenLabel = 'Open browser again',
  busy = false,
}: {
  onReopen: () => void;
  onGoBack?: () => void;
  reopenLabel?: string;
  busy?: boolean;
}) {
  return (
    <ScreenShell>
      <HeroMark size={96} />
      <Eyebrow dot="primary">Awaiting Browser</Eyebrow>
      <Headline lead="Finish in your " tail="browser." size="medium" />
      <Body>We opened a window for you. Sign in there and Quillory picks it up automatically.</Body>
      <WaitingBar />
      <Actions>
        <Button size="lg" onClick={onReopen} disabled={busy}>
          {busy ? 'Opening…' : reopenLabel}
        </Button>
        {onGoBack && (
          <Button size="lg" variant="ghost" onClick={onGoBack}>
            Go back
          </Button>
        )}
      </Actions>
    </ScreenShell>
  );
}

export function AuthErrorHero({
  title = 'Sign-in failed',
  message,
  onRetry,
  onGoBack,
  busy = false,
}: {
  title?: string;
  message: string;
  onRetry: () => void;
  onGoBack?: () => void;
  busy?: boolean;
}) {
  return (
    <ScreenShell>
      <HeroMark size={96} />
      <Eyebrow dot="danger">{title}</Eyebrow>
      <Headline lead="Something went " tail="wrong." size="medium" underline={false} />
      <Notice tone="danger" icon={null} body={message} className="mb-6 w-full max-w-[400px]" />
      <Actions>
        <Button size="lg" onClick={onRetry} disabled={busy}>
          {busy ? 'Opening…' : 'Try again'}
        </Button>
        {onGoBack && (
          <Button size="lg" variant="ghost" onClick={onGoBack}>
            Go back
          </Button>
        )}
      </Actions>
    </ScreenShell>
  );
}

export function SignInScreen() {
  const auth = useAuth();
  const [error, setError] = useState<string | null>(null);
  const signIn = useCallback(() => {
    setError(null);
    auth.startLogin().catch((failure) => {
      console.error('Login failed:', failure);
      setError(nativeErrorMessage(failure));
    });
  }, [auth]);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Enter' && authStore.getState().status !== 'loading') signIn();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [signIn]);

  if (auth.status === 'loading') return <FlowInProgressHero onReopen={signIn} />;
  return (
    <ScreenShell>
      <HeroMark />
      <Eyebrow>Tandrel</Eyebrow>
      <Headline lead="Say it. " tail="Ship it." />
      <Body>Hold a key and speak. Your words land where your cursor is — on-device by default, cloud only when you turn it on.</Body>
      {error && (
        <Notice
          tone="danger"
          title="Sign-in failed"
          body={error}
          className="mb-4 w-full max-w-[400px]"
          action={
            <Button size="sm" variant="outline" onClick={signIn}>
              Retry
            </Button>
          }
        />
      )}
      {auth.logoutError && (
        <Notice
          tone="warning"
          title="Sign-out did not finish"
          body={auth.logoutError}
          className="mb-4 w-full max-w-[400px]"
          action={
            <Button size="sm" variant="outline" onClick={() => void auth.retryLogout()}>
              Retry sign-out
            </Button>
          }
        />
      )}
      <Actions>
        <Button size="lg" onClick={signIn}>
          Sign in with browser
          <kbd className="ml-1 font-mono text-caption opacity-70">⏎</kbd>
        </Button>
        <Button size="lg" variant="ghost" onClick={() => void open('/signup')}>
          Create an account
        </Button>
      </Actions>
      <p className="mt-6 animate-rise text-caption text-text-faint" style={{ animationDelay: '1000ms' }}>
        By signing in, you agree to our{' '}
        <button type="button" className="cursor-pointer underline" onClick={() => void open('/terms-of-service')}>
          Terms
        </button>{' '}
        and{' '}
        <button type="button" className="cursor-pointer underline" onClick={() => void open('/privacy-policy')}>
          Privacy Policy
        </button>
        .
      </p>
    </ScreenShell>
  );
}

export function SignInStatusScreen() {
  const auth = useAuth();
  const [busy, setBusy] = useState(false);
  const retry = () => {
    setBusy(true);
    auth
      .startLogin()
      .catch(() => undefined)
      .finally(() => setBusy(false));
  };
  const goBack = () => authStore.setState({ status: 'unauthenticated', error: null });
  if (auth.status === 'error')
    return (
      <AuthErrorHero
        title="Sign in failed"
        message={auth.error ?? 'Sign in could not finish. Please try again.'}
        onRetry={retry}
        onGoBack={goBack}
        busy={busy}
      />
    );
  return <FlowInProgressHero onReopen={retry} onGoBack={goBack} busy={busy} />;
}

export const WELCOME_MS = 1300;

export function WelcomeBackScreen({ onComplete }: { onComplete: () => void }) {
  // The screen is one button and takes the focus, which would otherwise
  // stay on the page the sign-in left; Enter on it presses it.
  const screen = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    screen.current?.focus({ preventScroll: true });
    const timer = setTimeout(onComplete, WELCOME_MS);
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Enter' && event.target === screen.current) return;
      if (event.key === 'Enter' || event.key === 'Escape') onComplete();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('keydown', onKey);
    };
  }, [onComplete]);
  return (
    <button ref={screen} type="button" aria-label="Continue to Quillory" onClick={onComplete} className="block w-full cursor-pointer text-left">
      <ScreenShell>
        <div className="relative mb-6">
          <LogoImage size={96} />
          <span className="absolute -right-1 -bottom-1 animate-rise rounded-full bg-canvas text-success [&_svg]:size-6" style={{ animationDelay: '260ms' }}>
            <CheckCircle2 />
          </span>
        </div>
        <h1 className="mb-3 animate-rise text-wordmark font-semibold" style={{ animationDelay: '160ms' }}>
          Welcome back, <span className="text-brand">Builder.</span>
        </h1>
        <Eyebrow dot="success" delayMs={420}>
          Ready to ship
        </Eyebrow>
      </ScreenShell>
    </button>
  );
}

export function LoadingScreen({ caption = 'Signing you back in' }: { caption?: string }) {
  return (
    <ScreenShell>
      <HeroMark size={96} />
      <div role="status">
        <h1 className="flex items-center gap-2 font-mono text-eyebrow font-normal tracking-[1.5px] text-text-faint uppercase">
          <span className="size-1.5 animate-caption-pulse rounded-full bg-brand" />
          {caption}
        </h1>
      </div>
    </ScreenShell>
  );
}
