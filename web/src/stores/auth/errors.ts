/** What a failure of an account command means for the session. */
import { nativeErrorMessage } from '../../native/commands';
import { isObject } from '../../native/records';

/** The failure's own words, lower-cased for matching; empty when it has none. */
const wordsOf = (error: unknown) => nativeErrorMessage(error, '').toLowerCase();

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
  const message = wordsOf(error);
  if (!message) return false;
  if (message.includes('auth_refresh_envelope_invalid') && /\bstatus (400|401)\b/.test(message)) return true;
  return TERMINAL_REFRESH_TEXTS.some((text) => message.includes(text));
}

export function isStorageFullError(error: unknown): boolean {
  if (isObject(error) && error.code === 'STORAGE_FULL') return true;
  const message = wordsOf(error);
  return message.includes('storage_full') || message.includes('no space left on device');
}

export function requiresLocalResolution(error: unknown): boolean {
  return isObject(error) && error.recovery === 'resolve-locally';
}
