/**
 * Where the keyboard goes around the page's modal layers: into a layer
 * that opened without taking the focus, and back to the page when a layer
 * goes away. The layers' own trap keeps Tab inside once it is there.
 */
import { useEffect, useRef, type RefObject } from 'react';

const CONTROLS =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

/** The controls of `container` that Tab visits, in document order. */
export function tabStops(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(CONTROLS)].filter(
    (el) => el.tabIndex >= 0 && !el.closest('[inert], [hidden]') && el.getClientRects().length > 0,
  );
}

/**
 * For a modal layer that leaves the focus where it was when it opens (on
 * the page behind it, or on nothing): the first Tab lands on the layer's
 * first control, Shift+Tab on its last, so nothing behind it is reached.
 */
export function useTabEntersLayer(layer: RefObject<HTMLElement | null>, open: boolean): void {
  useEffect(() => {
    if (!open) return;
    const onKeyDown = (event: KeyboardEvent) => {
      const container = layer.current;
      if (event.key !== 'Tab' || event.defaultPrevented || !container || container.contains(document.activeElement)) return;
      const stops = tabStops(container);
      const target = event.shiftKey ? stops.at(-1) : stops[0];
      if (!target) return;
      event.preventDefault();
      target.focus();
    };
    document.addEventListener('keydown', onKeyDown, true);
    return () => document.removeEventListener('keydown', onKeyDown, true);
  }, [layer, open]);
}

/**
 * Gives the focus back when a modal layer closes: to `target` while it is
 * still on the page, else to the page's main region, so the next Tab goes
 * on in the page and never starts again from the window's title band.
 */
export function restoreFocus(target: HTMLElement | null | undefined): void {
  if (target?.isConnected && target !== document.body && !target.closest('[inert]') && !target.matches(':disabled')) {
    target.focus();
    return;
  }
  document.querySelector<HTMLElement>('main[tabindex="-1"]')?.focus({ preventScroll: true });
}

/**
 * A modal layer's two focus handlers: `remember` (on open) notes who had
 * the focus, `giveBack` (on close) returns it through restoreFocus, to
 * `target` when one is given and still on the page.
 */
export function useFocusReturn(target?: RefObject<HTMLElement | null>) {
  const opener = useRef<HTMLElement | null>(null);
  return {
    remember: () => {
      opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    },
    giveBack: (event: Event) => {
      event.preventDefault();
      restoreFocus(target?.current ?? opener.current);
    },
  };
}

/** Whether the focus went with something that left the page (it is on nothing, or on <body>). */
export function focusWentAway(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

/**
 * For a step that stands in place of part of the page while it runs (an
 * editor, a shortcut capture): when `active` turns false and the focus
 * went away with the step, it goes to `target()` (the control that started
 * the step), or to the page's main region when that is gone. A user who
 * moved the focus elsewhere meanwhile keeps it there.
 */
export function useFocusBackAfter(active: boolean, target: () => HTMLElement | null | undefined): void {
  const wasActive = useRef(active);
  const latestTarget = useRef(target);
  latestTarget.current = target;
  useEffect(() => {
    const ended = wasActive.current && !active;
    wasActive.current = active;
    if (ended && focusWentAway()) restoreFocus(latestTarget.current());
  }, [active]);
}

// A screen that replaces the whole page (the greeting after a sign-in)
// takes the focus with it when it goes; the page that comes back asks here
// whether it should take the focus in its place.
let pageFocusWanted = false;

/** The page that shows next puts the focus on its main region. */
export function focusPageWhenShown(): void {
  pageFocusWanted = true;
}

/** Whether a screen that went away left the focus to the page now showing; asking answers once. */
export function takePageFocus(): boolean {
  const wanted = pageFocusWanted;
  pageFocusWanted = false;
  return wanted;
}
