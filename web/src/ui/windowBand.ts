/**
 * The window's own title band (the drag band and, in the dashboard, the
 * window buttons) works above every overlay, as a native title bar would:
 * a dialog or a gate may hold the keyboard, but the window can always be
 * moved, minimised, maximised and closed with the mouse.
 *
 * Stacking order of the page's layers, lowest first: the page; the
 * session-expired overlay (40); dialogs, menus and toasts (50); the update
 * gate (100); the window band (110); the launch splash (120), which covers
 * the whole window while it plays.
 */

/** The band carries this attribute (`data-window-band` in the markup). */
const WINDOW_BAND_ATTRIBUTE = 'data-window-band';

/** The band's own classes: above every overlay, and pressable while a modal layer makes the rest of the page inert to the pointer. */
export const WINDOW_BAND_CLASSES = 'pointer-events-auto relative z-[110]';

/** Whether `target` lies in the window's band. */
export function inWindowBand(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(`[${WINDOW_BAND_ATTRIBUTE}]`) !== null;
}

/**
 * A dialog's handler of presses outside it: a press on the band moves or
 * minimises the window and leaves the dialog open.
 */
export function keepOpenForWindowBand(event: Event): void {
  if (inWindowBand(event.target)) event.preventDefault();
}
