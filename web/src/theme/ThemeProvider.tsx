/** The page's theme: remembered in local storage and kept in step across both windows. */
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { broadcastThemeChange } from '../native/app';
import { holdListener } from '../native/listening';
import { onThemeChanged } from '../native/theme';
import { applyTheme, isThemeId, resolveStoredTheme, type ThemeId } from './themes';

export const THEME_STORAGE_KEY = 'quillory-theme';

interface ThemeContextValue {
  theme: ThemeId;
  setTheme: (id: ThemeId) => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key: string, id: ThemeId): void {
  try {
    localStorage.setItem(key, id);
  } catch {
    // The theme still applies for this page.
  }
}

const prefersDark = () => window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? true;

export function ThemeProvider({
  children,
  defaultTheme = 'black',
  storageKey = THEME_STORAGE_KEY,
}: {
  children: ReactNode;
  defaultTheme?: ThemeId;
  storageKey?: string;
}) {
  const [theme, setThemeState] = useState<ThemeId>(() => resolveStoredTheme(readStored(storageKey), defaultTheme, prefersDark));

  useEffect(() => applyTheme(theme), [theme]);

  const setTheme = useCallback(
    (id: ThemeId) => {
      if (!isThemeId(id)) return;
      store(storageKey, id);
      setThemeState(id);
      broadcastThemeChange(id).catch(() => undefined);
    },
    [storageKey],
  );

  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key === storageKey && isThemeId(event.newValue)) setThemeState(event.newValue);
    };
    window.addEventListener('storage', onStorage);
    const stopListening = holdListener(
      onThemeChanged((payload) => {
        if (!isThemeId(payload)) return;
        store(storageKey, payload);
        setThemeState(payload);
      }),
      (error) => console.error('Failed to listen for theme changes:', error),
    );
    return () => {
      window.removeEventListener('storage', onStorage);
      stopListening();
    };
  }, [storageKey]);

  const value = useMemo(() => ({ theme, setTheme }), [theme, setTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

const OUTSIDE: ThemeContextValue = { theme: 'black', setTheme: () => undefined };

export function useTheme(): ThemeContextValue {
  return useContext(ThemeContext) ?? OUTSIDE;
}
