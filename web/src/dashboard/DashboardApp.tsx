/**
 * The dashboard until its views land: the account and the theme, so the
 * page's foundation can be seen and driven.
 */
import { useAuth } from '../auth/authStore';
import { useTheme } from '../theme/ThemeProvider';
import { THEMES } from '../theme/themes';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { LogoImage } from '../ui/LogoImage';
import { Notice } from '../ui/Notice';
import { OptionCard } from '../ui/OptionCard';
import { Panel } from '../ui/Panel';

function AccountPanel() {
  const auth = useAuth();
  return (
    <Panel className="flex flex-col gap-3 p-(--panel-padding)" data-testid="account">
      <div className="flex items-center justify-between">
        <span className="font-mono text-eyebrow tracking-wider text-text-faint uppercase">Account</span>
        <Badge variant={auth.isAuthenticated ? 'success' : auth.status === 'error' ? 'danger' : 'neutral'} data-testid="auth-status">
          {auth.initialized ? auth.status : 'starting'}
        </Badge>
      </div>
      {auth.user && <p className="text-body" data-testid="auth-user">{auth.user.email}</p>}
      {auth.error && <Notice tone="danger" body={auth.error} />}
      {auth.logoutError && (
        <Notice
          tone="warning"
          title="Sign-out did not finish"
          body={auth.logoutError}
          action={
            <Button size="sm" variant="outline" onClick={() => void auth.retryLogout()}>
              Retry sign-out
            </Button>
          }
        />
      )}
      <div className="flex gap-2">
        {auth.isAuthenticated ? (
          <Button variant="outline" onClick={() => void auth.logout()}>
            Sign out
          </Button>
        ) : (
          <Button onClick={() => void auth.startLogin().catch(() => undefined)} disabled={auth.isLoading}>
            {auth.isLoading ? 'Waiting for the browser…' : 'Sign in'}
          </Button>
        )}
      </div>
    </Panel>
  );
}

function ThemePanel() {
  const { theme, setTheme } = useTheme();
  return (
    <Panel className="flex flex-col gap-3 p-(--panel-padding)">
      <span className="font-mono text-eyebrow tracking-wider text-text-faint uppercase">Appearance</span>
      <div className="grid grid-cols-2 gap-2">
        {THEMES.map((definition) => (
          <OptionCard key={definition.id} selected={theme === definition.id} onClick={() => setTheme(definition.id)}>
            <span className="mb-2 flex gap-1">
              {Object.values(definition.preview).map((colour) => (
                <span key={colour} className="size-3 rounded-full border border-block-stroke" style={{ background: colour }} />
              ))}
            </span>
            <span className="block text-row-title font-semibold">{definition.label}</span>
            <span className="block text-caption text-text-secondary">{definition.description}</span>
          </OptionCard>
        ))}
      </div>
    </Panel>
  );
}

export default function DashboardApp() {
  return (
    <main data-window="dashboard" className="min-h-screen bg-canvas text-text-primary">
      <div className="mx-auto flex max-w-[640px] flex-col gap-(--gutter) p-8">
        <header className="flex items-center gap-4">
          <LogoImage size={64} />
          <div>
            <h1 className="text-wordmark font-semibold">Quillory</h1>
            <p className="text-body text-text-secondary">Dashboard</p>
          </div>
        </header>
        <AccountPanel />
        <ThemePanel />
      </div>
    </main>
  );
}
