/** The two themes, their palettes, and the names older versions stored. */

export type ThemeId = 'black' | 'light';
export type ThemeMode = 'dark' | 'light';

export interface ThemeDefinition {
  id: ThemeId;
  label: string;
  description: string;
  category: string;
  mode: ThemeMode;
  preview: { bg: string; card: string; primary: string; accent: string };
}

export const THEMES: readonly ThemeDefinition[] = [
  {
    id: 'black',
    label: 'Dark',
    description: 'One flat near-black canvas with lifted panels — the Tandrel default.',
    category: 'Tech',
    mode: 'dark',
    preview: { bg: '#0A0A0A', card: '#141414', primary: '#5C8FFF', accent: '#A1A1A1' },
  },
  {
    id: 'light',
    label: 'Light',
    description: 'Neutral grey canvas with white panels — the same ramp in daylight.',
    category: 'Professional',
    mode: 'light',
    preview: { bg: '#E5E5E5', card: '#FAFAFA', primary: '#1D4ED8', accent: '#525252' },
  },
];

/** Property name -> value per theme: component colours as hsl() arguments, then surfaces and text. */
export const PALETTES: Record<ThemeId, Record<string, string>> = {
  black: {
    '--background': '0 0% 4%',
    '--foreground': '0 0% 98%',
    '--card': '0 0% 8%',
    '--card-foreground': '0 0% 98%',
    '--popover': '0 0% 13%',
    '--popover-foreground': '0 0% 98%',
    '--primary': '222 100% 68%',
    '--primary-foreground': '0 0% 100%',
    '--secondary': '0 0% 11%',
    '--secondary-foreground': '0 0% 98%',
    '--muted': '0 0% 11%',
    '--muted-foreground': '0 0% 63%',
    '--accent': '0 0% 13%',
    '--accent-foreground': '0 0% 98%',
    '--destructive': '359 100% 70%',
    '--destructive-foreground': '0 0% 100%',
    '--border': '0 0% 15%',
    '--input': '0 0% 15%',
    '--ring': '222 100% 68%',
    '--canvas': '#0A0A0A',
    '--pane': '#141414',
    '--composer': '#1C1C1C',
    '--menu-plate': '#202020',
    '--block-fill': 'rgba(255, 255, 255, 0.04)',
    '--block-stroke': 'rgba(255, 255, 255, 0.08)',
    '--chip-fill': 'rgba(255, 255, 255, 0.06)',
    '--hover-fill': 'rgba(255, 255, 255, 0.05)',
    '--selected-fill': 'rgba(255, 255, 255, 0.10)',
    '--separator': 'rgba(255, 255, 255, 0.08)',
    '--panel-stroke': 'rgba(255, 255, 255, 0.10)',
    '--text-primary': '#FAFAFA',
    '--text-secondary': '#A1A1A1',
    '--text-faint': '#6E6E6E',
    '--brand': '#5C8FFF',
    '--brand-ink': '#FFFFFF',
    '--success': '#4ADE80',
    '--status-idle': '#737373',
    '--danger': '#FF6568',
    '--warning': '#FBBF24',
    '--info': '#38BDF7',
    '--focus-ring': 'rgba(92, 143, 255, 0.55)',
    '--selection-fill': 'rgba(92, 143, 255, 0.35)',
    '--scrollbar-thumb': 'rgba(255, 255, 255, 0.16)',
    '--shadow-composer': '0 4px 8px rgba(0, 0, 0, 0.30)',
    '--shadow-lift': '0 4px 10px rgba(0, 0, 0, 0.36)',
    '--shadow-overlay': '0 6px 14px rgba(0, 0, 0, 0.42)',
    '--surface-active': '#222222',
    '--border-hover': 'rgba(255, 255, 255, 0.16)',
  },
  light: {
    '--background': '0 0% 90%',
    '--foreground': '0 0% 4%',
    '--card': '0 0% 98%',
    '--card-foreground': '0 0% 4%',
    '--popover': '0 0% 100%',
    '--popover-foreground': '0 0% 4%',
    '--primary': '224 76% 48%',
    '--primary-foreground': '0 0% 100%',
    '--secondary': '0 0% 100%',
    '--secondary-foreground': '0 0% 4%',
    '--muted': '0 0% 93%',
    '--muted-foreground': '0 0% 32%',
    '--accent': '0 0% 93%',
    '--accent-foreground': '0 0% 4%',
    '--destructive': '355 100% 45%',
    '--destructive-foreground': '0 0% 100%',
    '--border': '0 0% 86%',
    '--input': '0 0% 86%',
    '--ring': '224 76% 48%',
    '--canvas': '#E5E5E5',
    '--pane': '#FAFAFA',
    '--composer': '#FFFFFF',
    '--menu-plate': '#FFFFFF',
    '--block-fill': 'rgba(0, 0, 0, 0.04)',
    '--block-stroke': 'rgba(0, 0, 0, 0.12)',
    '--chip-fill': 'rgba(0, 0, 0, 0.06)',
    '--hover-fill': 'rgba(0, 0, 0, 0.05)',
    '--selected-fill': 'rgba(0, 0, 0, 0.10)',
    '--separator': 'rgba(0, 0, 0, 0.10)',
    '--panel-stroke': 'rgba(0, 0, 0, 0.14)',
    '--text-primary': '#0A0A0A',
    '--text-secondary': '#525252',
    '--text-faint': '#737373',
    '--brand': '#1D4ED8',
    '--brand-ink': '#FFFFFF',
    '--success': '#15803D',
    '--status-idle': '#737373',
    '--danger': '#E40014',
    '--warning': '#B45309',
    '--info': '#0369A1',
    '--focus-ring': 'rgba(29, 78, 216, 0.45)',
    '--selection-fill': 'rgba(29, 78, 216, 0.25)',
    '--scrollbar-thumb': 'rgba(0, 0, 0, 0.22)',
    '--shadow-composer': '0 4px 8px rgba(0, 0, 0, 0.08)',
    '--shadow-lift': '0 4px 10px rgba(0, 0, 0, 0.14)',
    '--shadow-overlay': '0 6px 14px rgba(0, 0, 0, 0.18)',
    '--surface-active': '#EDEDED',
    '--border-hover': 'rgba(0, 0, 0, 0.22)',
  },
};

const LEGACY_DARK = [
  'void', 'ghost', 'carbon', 'hex', 'storm', 'stealth', 'hologram', 'dracula', 'cybernetics', 'quantum', 'mecha',
  'plasma', 'neon-tokyo', 'obsidian', 'nebula', 'infrared', 'nova', 'synthwave', 'abyss', 'dark', 'midnight',
  'graphite', 'noir', 'forest', 'matrix', 'ocean', 'cobalt', 'aurora', 'monokai', 'cyberpunk', 'nord', 'sunset',
  'sunrise', 'signal', 'tandrel',
];
const LEGACY_LIGHT = ['paper', 'chalk', 'solar', 'arctic', 'ivory', 'light', 'sandstone', 'rose'];

export const isThemeId = (value: unknown): value is ThemeId => value === 'black' || value === 'light';

/** The theme to show for a stored value, mapping the names earlier versions stored. */
export function resolveStoredTheme(stored: string | null, fallback: ThemeId, prefersDark: () => boolean): ThemeId {
  if (isThemeId(stored)) return stored;
  if (stored === 'system') return prefersDark() ? 'black' : 'light';
  if (stored !== null && LEGACY_DARK.includes(stored)) return 'black';
  if (stored !== null && LEGACY_LIGHT.includes(stored)) return 'light';
  return fallback;
}

export function themeDefinition(id: string): ThemeDefinition {
  return THEMES.find((theme) => theme.id === id) ?? THEMES[0];
}

/** Writes the theme onto the document element: mode class, data-theme, colour scheme and every token. */
export function applyTheme(id: ThemeId, root: HTMLElement = document.documentElement): void {
  const theme = themeDefinition(id);
  root.classList.remove('light', 'dark');
  root.classList.add(theme.mode);
  root.dataset.theme = theme.id;
  root.style.colorScheme = theme.mode;
  for (const [property, value] of Object.entries(PALETTES[theme.id])) root.style.setProperty(property, value);
}
