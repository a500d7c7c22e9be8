/** The shell's own page calls: the calling window, the URL opener and the program's identity. */
import { invoke } from './bridge';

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
    label: window.__QUILLORY_INTERNALS__?.windowLabel ?? '',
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
  return invoke<string>('plugin:app|version');
}

/** How the program was installed: "deb", "rpm" or "appimage". */
export function getBundleType(): Promise<string> {
  return invoke<string>('plugin:app|bundle_type');
}
