/** What the updater decides without the shell: support by package type, headers, failure kinds. */
import app from '../../../context/app.json';

export interface UpdateSupport {
  bundleType: string | null;
  canAutoUpdate: boolean;
  isLoading: boolean;
  manualDownloadLabel: string | null;
  manualDownloadUrl: string | null;
  status: string | null;
}

export const DOWNLOAD_SITE = `https://${app.hosts.download}`;

export const LOADING_SUPPORT: UpdateSupport = {
  bundleType: null,
  canAutoUpdate: false,
  isLoading: true,
  manualDownloadLabel: null,
  manualDownloadUrl: null,
  status: 'Checking update support...',
};

/** Debian and RPM installs update through the package manager; everything else in place. */
export function supportFor(bundleType: string | null): UpdateSupport {
  const base = { bundleType, isLoading: false };
  if (bundleType === 'deb')
    return {
      ...base,
      canAutoUpdate: false,
      manualDownloadLabel: 'Download latest .deb',
      manualDownloadUrl: `${DOWNLOAD_SITE}/quillory/latest/linux/Quillory.deb`,
      status: 'This Debian install updates through your package manager.',
    };
  if (bundleType === 'rpm')
    return {
      ...base,
      canAutoUpdate: false,
      manualDownloadLabel: 'Download latest .rpm',
      manualDownloadUrl: `${DOWNLOAD_SITE}/quillory/latest/linux/Quillory.rpm`,
      status: 'This RPM install updates through your package manager.',
    };
  return { ...base, canAutoUpdate: true, manualDownloadLabel: null, manualDownloadUrl: null, status: null };
}

export function updaterHeaders(version: string | null): Record<string, string> {
  const v = version ?? 'unknown';
  return { 'User-Agent': `${app.productName}/${v} (WebKitGTK; linux)`, 'X-App-Name': 'quillory', 'X-App-Version': v };
}

const NETWORK_PATTERN =
  /error sending request|sending request for url|failed to fetch|networkerror|dns|timed out|timeout|connection (refused|reset|closed)|could not (connect|resolve)|offline|unreachable|tls|certificate/i;

export function isNetworkError(message: string): boolean {
  return NETWORK_PATTERN.test(message);
}

export function isCrossVolumeInstallError(message: string): boolean {
  return message.toLowerCase().includes('cross-device link');
}

/** The whole percentage shown for `received` of `total` bytes; −1 while the size is unknown. */
export function progressPercent(received: number, total: number): number {
  return total > 0 ? Math.round((received / total) * 100) : -1;
}
