/** What the Home page says about whether dictation can work, and its figures. */
import type { TranscriptionSnapshot, TranscriptionTarget } from '../../native/records';
import type { PttListenerStatus } from '../../native/shortcuts';

export type { PttListenerStatus };

export type ReadinessTone = 'success' | 'warning' | 'danger' | 'neutral';

export interface StatusLine {
  tone: ReadinessTone;
  title: string;
  detail: string;
}

export interface ReadinessInput {
  /** False until the first read of the listener status has finished. */
  loaded: boolean;
  /** The last read's status, or null when it failed. */
  status: PttListenerStatus | null;
  snapshot: TranscriptionSnapshot | null;
}

const line = (tone: ReadinessTone, title: string, detail: string): StatusLine => ({ tone, title, detail });

export function dictationReadiness({ loaded, status, snapshot }: ReadinessInput): StatusLine {
  if (!loaded) return line('neutral', 'Checking your setup', 'One moment.');
  if (!status) return line('warning', 'Setup status unavailable', 'Open Shortcuts to check your key listener.');
  if (typeof status.last_error === 'string' && status.last_error !== '')
    return line('danger', 'Shortcut needs attention', 'The key listener hit an error. Open Shortcuts to repair it.');
  if (status.hotkey_supported !== true)
    return line('warning', 'Shortcut unavailable', 'This key cannot be listened for here. Pick another in Shortcuts.');
  if (status.paused) return line('warning', 'Listener paused', 'Dictation is off until the listener resumes.');
  if (!status.push_to_talk_key) return line('warning', 'Hold-to-talk is not set', 'Choose a key in Shortcuts, or use the widget to record.');
  if (status.state !== 'installed') return line('warning', 'Shortcut is not active', 'Open Shortcuts to check or restart the listener.');
  if (!snapshot || snapshot.readiness === 'initializing') return line('neutral', 'Loading your model', 'Hold your key once it finishes.');
  if (snapshot.readiness !== 'ready' || !snapshot.activeTarget)
    return line('warning', 'Engine not ready', 'Pick or re-download a model in Settings → Voice.');
  return line('success', 'Ready to dictate', 'Hold the key in any app and speak. Release to paste.');
}

/** "large-v3-turbo" reads "Large v3 Turbo". */
export function prettyModel(modelId: string): string {
  return modelId
    .split(/[-_]/)
    .map((part) => (/^[vV][0-9]/.test(part) ? part.toLowerCase() : part.charAt(0).toUpperCase() + part.slice(1)))
    .join(' ');
}

export function engineLabel(snapshot: TranscriptionSnapshot | null): string {
  const target: TranscriptionTarget | null = snapshot?.activeTarget ?? snapshot?.configuredTarget ?? null;
  if (!target) return 'Choosing an engine';
  if (target.kind === 'local') return 'Local · ' + prettyModel(target.modelId);
  return target.language ? 'Cloud · ' + target.language : 'Cloud';
}

export function formatSpeakingTime(seconds: number): string {
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m`;
}

/** Words per minute, the nearest whole number (halves up); 0 without speaking time. */
export function averagePace(totalWords: number, totalSeconds: number): number {
  if (totalSeconds <= 0) return 0;
  return Math.floor(totalWords / (totalSeconds / 60) + 0.5);
}
