/** The account web site and the program's URL scheme, as this build was made. */
import app from '../../context/app.json';

const ALLOWED_WEB_ORIGINS = [`https://${app.hosts.webSite}`, `https://${app.hosts.webApp}`];

/** The site's origin without trailing "/"; anything but an allowed TLS origin stops the page's load. */
export function checkWebUrl(name: string, value: string, allowed: readonly string[] = ALLOWED_WEB_ORIGINS): string {
  const trimmed = value.trim().replace(/\/+$/, '');
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    throw new Error(`${name} is not an allowed production origin`);
  }
  if (url.protocol !== 'https:' || !allowed.includes(url.origin)) {
    throw new Error(`${name} is not an allowed production origin`);
  }
  return trimmed;
}

export function checkAuthProtocol(name: string, value: string): string {
  if (!/^[a-z0-9-]+$/.test(value)) throw new Error(`${name} contains invalid characters`);
  return value;
}

const env = import.meta.env as Record<string, string | undefined>;

export const webUrl = checkWebUrl('VITE_WEB_URL', env.VITE_WEB_URL ?? `https://${app.hosts.webSite}`);
export const configuredAuthProtocol = checkAuthProtocol('VITE_AUTH_PROTOCOL', env.VITE_AUTH_PROTOCOL ?? 'quillory');
export const authRedirectUri = `${configuredAuthProtocol}://auth/callback`;
export const expectedOAuthRedirectUri = `${webUrl}/auth/callback`;
export const supportEmail = app.hosts.supportEmail;
