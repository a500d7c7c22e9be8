/** The shell's own page calls: the calling window, the URL opener and the program's identity. */
import { invoke } from './bridge';
import { invokeChecked, nullable, text } from './recordChecks';

export interface CurrentWindow {
  label: string;
  hide(): Promise<void>;
  close(): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  internalToggleMaximize(): Promise<void>;
  startDragging(): Promise<void>;
}

/** The native window this page is shown in; every call acts on it. */
export function getCurrentWindow(): CurrentWindow {
  const call = (name: string) => () => invoke<void>(`plugin:window|${name}`);
  return {
    label: window.__QUILLORY_BRIDGE__?.windowLabel ?? '',
    hide: call('hide'),
    close: call('close'),
    minimize: call('minimize'),
    toggleMaximize: call('toggle_maximize'),
    internalToggleMaximize: call('internal_toggle_maximize'),
    startDragging: call('start_dragging'),
  };
}

/** Opens a URL in the user's browser or mail program, if the shell admits it. */
export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:shell|open', { path: url });
}

/** The program's version ("4.1.21"). */
export function getVersion(): Promise<string> {
  return invokeChecked<string>('plugin:app|version', {}, text(64), 'Invalid application version');
}

/** How the program was installed: "deb", "rpm" or "appimage"; null for a build that is not packaged. */
export function getBundleType(): Promise<string | null> {
  return invokeChecked<string | null>('plugin:app|bundle_type', {}, nullable(text(64)), 'Invalid application package type');
}

/**
 * The window's focus changes (true: gained). The webview tells the page
 * when its top-level window gains or loses the focus, so the page's own
 * focus and blur events carry them. Returns the function that stops.
 */
export function onFocusChanged(handler: (focused: boolean) => void, target: Window = window): () => void {
  const gained = () => handler(true);
  const lost = () => handler(false);
  target.addEventListener('focus', gained);
  target.addEventListener('blur', lost);
  return () => {
    target.removeEventListener('focus', gained);
    target.removeEventListener('blur', lost);
  };
}

export const DRAG_REGION_ATTRIBUTE = 'data-window-drag-region';

/**
 * Windows without system decorations move by their drag regions: a
 * primary-button press on an element that itself carries the drag-region
 * attribute starts a system move, a double click there toggles
 * maximising. Controls inside a region stop the press from reaching it.
 */
export function installDragRegions(target: Window = window): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const element = event.target;
    if (!(element instanceof Element) || !element.hasAttribute(DRAG_REGION_ATTRIBUTE)) return;
    event.preventDefault();
    const command = event.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging';
    invoke(`plugin:window|${command}`).catch((error) => console.warn(`Window ${command} refused:`, error));
  };
  target.document.addEventListener('mousedown', onMouseDown);
  return () => target.document.removeEventListener('mousedown', onMouseDown);
}
