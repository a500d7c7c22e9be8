/**
 * The program's own commands about its windows, its version gate, the
 * desktop's setup probe and support. Screens reach these through here,
 * never by command name.
 */
import { invoke } from './bridge';
import { bool, invokeChecked, optional, record, text, textOrNull } from './recordChecks';

export const windowLabel = () => invokeChecked<string>('get_window_label', {}, text(64), 'Invalid native window label');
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

const VERSION = text(64);

export const isAppUpdateState = record({ required: bool, minVersion: textOrNull(64), currentVersion: VERSION });

export const readAppUpdateState = () =>
  invokeChecked<AppUpdateState>('get_app_update_state', {}, isAppUpdateState, 'Invalid native app update state');

/** What the desktop offers for global shortcuts and for typing into other applications. */
export interface PermissionStatus {
  hotkey_supported: boolean;
  hotkey_detail: string | null;
  injection_available: boolean;
  display_server: string | null;
}

export const isPermissionStatus = record({
  hotkey_supported: bool,
  hotkey_detail: optional(textOrNull(4096)),
  injection_available: bool,
  display_server: optional(textOrNull(64)),
});

export const checkPermissions = () =>
  invokeChecked<PermissionStatus>('check_permissions', {}, isPermissionStatus, 'Invalid native permission status');
