/** The native window this page is shown in: "main" (the recording pill) or "dashboard". */
export type WindowLabel = 'main' | 'dashboard';

/**
 * Each native window loads the page with its label in the query ("?window=main");
 * anything else is treated as the dashboard, the window a user opens by hand.
 */
export function windowLabel(location: Pick<Location, 'search'>): WindowLabel {
  const value = new URLSearchParams(location.search).get('window');
  return value === 'main' ? 'main' : 'dashboard';
}
