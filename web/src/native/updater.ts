/**
 * The shell's self-update service as the page sees it. A check answers a
 * handle kept in the shell's resource table (or null when nothing newer
 * is offered); installing streams its progress back as "updater-progress"
 * events tagged with the channel number the page chose, so two installs
 * can never mix their counts.
 */
import { invoke, listen } from './bridge';
import { count, nullable, oneOf, optional, record, text, type Check } from './recordChecks';

export interface UpdateHandle {
  rid: number;
  version: string;
  date: string | null;
  body: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

export const PROGRESS_EVENT = 'updater-progress';

const PROGRESS_DATA: Record<DownloadEvent['event'], Check> = {
  Started: record({ contentLength: optional(nullable(count())) }),
  Progress: record({ chunkLength: count() }),
  Finished: () => true,
};

/** A progress report of the install on `channel`, with the data its kind carries. */
const isProgressOn = (channel: number): Check => (v) =>
  record({ channel: (c) => c === channel, event: oneOf('Started', 'Progress', 'Finished') })(v) &&
  PROGRESS_DATA[(v as DownloadEvent).event]((v as { data?: unknown }).data);

const isHandle = record({ rid: count(), version: text(64) });

export async function checkUpdate(headers: Record<string, string>): Promise<UpdateHandle | null> {
  const reply = await invoke('plugin:updater|check', { headers });
  if (reply === null || reply === undefined) return null;
  if (!isHandle(reply)) throw new Error('Invalid update manifest reply');
  return reply as UpdateHandle;
}

let lastChannel = 0;

export async function downloadAndInstall(handle: UpdateHandle, onEvent: (event: DownloadEvent) => void): Promise<void> {
  const channel = ++lastChannel;
  const mine = isProgressOn(channel);
  const unlisten = await listen<unknown>(PROGRESS_EVENT, ({ payload }) => {
    if (mine(payload)) onEvent(payload as DownloadEvent);
  });
  try {
    await invoke('plugin:updater|download_and_install', { rid: handle.rid, channel });
  } finally {
    await unlisten().catch(() => undefined);
  }
}

/** Drops the shell's handle of an update the page no longer offers. */
export function closeUpdate(handle: UpdateHandle): void {
  invoke('plugin:resources|close', { rid: handle.rid }).catch(() => undefined);
}
