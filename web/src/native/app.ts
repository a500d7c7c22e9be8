/**
 * The program's own commands about its windows, its version gate, the
 * desktop's setup probe and support. Screens reach these through here,
 * never by command name.
 */
import { invoke } from './bridge';
import { isObject, isText, isTextOrNull } from './records';

export const windowLabel = () => invoke<string>('get_window_label');
export const showWidgetWindow = () => invoke<void>('show_widget_window');
export const showDashboard = () => invoke<void>('show_dashboard');
export const openSupportEmail = () => invoke<void>('open_support_email');
export const quitApp = () => invoke<void>('quit_app');
export const relaunchApp = () => invoke<void>('relaunch_app');
export const broadcastThemeChange = (theme: string) => invoke<void>('broadcast_theme_change', { theme });

/** Whether this version may still talk to the maker's services, and the oldest one that may. */
export interface AppUpdateState {
  required: boolean;
  minVersion: string | null;
  currentVersion: string;
}

export function isAppUpdateState(v: unknown): v is AppUpdateState {
  return isObject(v) && typeof v.required === 'boolean' && isTextOrNull(v.minVersion) && isText(v.currentVersion);
}

export async function readAppUpdateState(): Promise<AppUpdateState> {
  const reply = await invoke('get_app_update_state');
  if (!isAppUpdateState(reply)) throw new Error('Invalid native app update state');
  return reply;
}

/** What the desktop offers for global shortcuts and for typing into other applications. */
export interface PermissionStatus {
  hotkey_supported: boolean;
  hotkey_detail: string | null;
  injection_available: boolean;
  display_server: string | null;
}

export function isPermissionStatus(v: unknown): v is PermissionStatus {
  return isObject(v) && typeof v.hotkey_supported === 'boolean' && typeof v.injection_available === 'boolean';
}

export async function checkPermissions(): Promise<PermissionStatus> {
  const reply = await invoke('check_permissions');
  if (!isPermissionStatus(reply)) throw new Error('an unreadable permission status');
  return reply;
}
