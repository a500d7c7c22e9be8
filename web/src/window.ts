/** The native window this page is shown in: "main" (the recording pill) or "dashboard". */
export type WindowLabel = 'main' | 'dashboard';

/**
 * The shell tells each page its window's label before any script runs;
 * a page opened outside the program (a browser, the dev server) may name
 * it in the query ("?window=main"). Anything but "main" is the dashboard.
 */
export function windowLabel(
  location: Pick<Location, 'search'>,
  injected: string | undefined = globalThis.window?.__QUILLORY_INTERNALS__?.windowLabel,
): WindowLabel {
  const value = injected ?? new URLSearchParams(location.search).get('window');
  return value === 'main' ? 'main' : 'dashboard';
}
