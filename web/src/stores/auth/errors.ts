/** What a failure of an account command means for the session. */
import { isObject } from '../../native/records';

export function getErrorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (isObject(error) && typeof error.message === 'string') return error.message;
  if (error === null || error === undefined) return '';
  return String(error);
}

const TERMINAL_REFRESH_TEXTS = [
  'invalid or expired token',
  're-authentication required',
  'no refresh token available',
  'no stored credentials',
  'user not found for token refresh',
  'device mismatch',
  'decryption failed',
  'stored credentials are invalid',
  'auth_refresh_revoked',
];

/** Whether a refresh failure means the user has to sign in again. */
export function isTerminalRefreshError(error: unknown): boolean {
  if (isObject(error) && 'recovery' in error) return error.recovery === 'reauthenticate';
  const message = getErrorMessage(error).toLowerCase();
  if (!message) return false;
  if (message.includes('auth_refresh_envelope_invalid') && /\bstatus (400|401)\b/.test(message)) return true;
  return TERMINAL_REFRESH_TEXTS.some((text) => message.includes(text));
}

export function isStorageFullError(error: unknown): boolean {
  if (isObject(error) && error.code === 'STORAGE_FULL') return true;
  const message = getErrorMessage(error).toLowerCase();
  return message.includes('storage_full') || message.includes('no space left on device');
}

export function requiresLocalResolution(error: unknown): boolean {
  return isObject(error) && error.recovery === 'resolve-locally';
}
