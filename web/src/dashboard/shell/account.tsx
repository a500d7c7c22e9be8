/** Who is signed in, at the foot of the sidebar, and the gate in front of the pages that need an account. */
import { LogIn, LogOut, Power, Settings } from 'lucide-react';
import type { ReactNode } from 'react';
import { useAuth } from '../../stores/auth/store';
import { quitApp } from '../../native/app';
import { Button } from '../../ui/Button';
import { LogoImage } from '../../ui/LogoImage';
import { Menu, MenuContent, MenuItem, MenuSeparator, MenuTrigger } from '../blocks';

/** The first two characters of the part of the address before the at sign, in upper case. */
export function initialsOf(email: string): string {
  const local = email.split('@')[0] ?? '';
  return [...local].slice(0, 2).join('').toUpperCase();
}

function AccountMenu({ onOpenSettings, tabIndex }: { onOpenSettings: () => void; tabIndex?: number }) {
  const auth = useAuth();
  const user = auth.user;
  if (!user) return null;
  return (
    <Menu>
      <MenuTrigger asChild>
        <Button variant="ghost" size="icon" aria-label="Account" className="size-9 [&_svg]:size-[18px]" tabIndex={tabIndex}>
          <Settings />
        </Button>
      </MenuTrigger>
      <MenuContent align="start" className="w-56">
        <div className="flex items-center gap-2 px-2 py-1.5">
          <span
            aria-hidden
            className="flex size-7 shrink-0 items-center justify-center rounded-full bg-brand font-mono text-caption font-semibold text-brand-ink"
            data-testid="account-initials"
          >
            {initialsOf(user.email)}
          </span>
          <div className="min-w-0">
            <div className="truncate text-row font-medium">{user.email}</div>
            <div className="text-caption text-text-faint">{user.emailVerified ? 'Verified' : 'Unverified'}</div>
          </div>
        </div>
        <MenuSeparator />
        <MenuItem onSelect={onOpenSettings}>
          <Settings />
          Settings
        </MenuItem>
        <MenuSeparator />
        <MenuItem
          className="text-destructive [&_svg]:text-destructive"
          disabled={auth.isLoading}
          onSelect={() => void auth.logout()}
        >
          <LogOut />
          {auth.isLoading ? 'Signing out…' : 'Sign out'}
        </MenuItem>
        <MenuItem onSelect={() => quitApp().catch((error) => console.error('Failed to quit Quillory:', error))}>
          <Power />
          Quit Quillory
        </MenuItem>
      </MenuContent>
    </Menu>
  );
}

export function AccountArea({ onOpenSettings, tabIndex }: { onOpenSettings: () => void; tabIndex?: number }) {
  const auth = useAuth();
  if (auth.isAuthenticated) return <AccountMenu onOpenSettings={onOpenSettings} tabIndex={tabIndex} />;
  return (
    <Button
      variant="secondary"
      className="w-full"
      disabled={auth.isLoading}
      tabIndex={tabIndex}
      onClick={() => void auth.startLogin().catch(() => undefined)}
    >
      <LogIn />
      {auth.isLoading ? 'Signing in…' : 'Sign in'}
    </Button>
  );
}

export function SignInGate({ children }: { children: ReactNode }) {
  const auth = useAuth();
  if (!auth.initialized || auth.isLoading) {
    return (
      <div className="flex h-full min-h-full flex-col items-center justify-center gap-2 py-20" role="status">
        <span className="size-1.5 animate-caption-pulse rounded-full bg-brand" />
        <span className="font-mono text-eyebrow tracking-wider text-text-faint uppercase">Checking your account</span>
      </div>
    );
  }
  if (!auth.isAuthenticated) {
    return (
      <div className="flex h-full min-h-full flex-col items-center justify-center gap-3 py-20 text-center">
        <LogoImage size={48} />
        <h2 className="text-heading font-semibold">Sign in to Quillory</h2>
        <p className="text-body text-text-secondary">Sign in with your Tandrel account to start dictating.</p>
        <Button className="min-w-44" onClick={() => void auth.startLogin().catch(() => undefined)}>
          Sign in with browser
        </Button>
      </div>
    );
  }
  return <>{children}</>;
}
