/**
 * Keeps the native shortcut listener paused while a shortcut capture is
 * open, so pressing the new keys never starts a recording. Captures are
 * chained: a second capture pauses only after the first one's resume, and
 * every pause is followed by exactly one resume, even a pause that failed.
 */
import { shortcutCommands } from '../../native/shortcuts';

type Invoke = (command: 'pause_hotkey_listener' | 'resume_hotkey_listener') => Promise<unknown>;

const nativeCall: Invoke = (command) =>
  command === 'pause_hotkey_listener' ? shortcutCommands.pauseListener() : shortcutCommands.resumeListener();

export interface ListenerPauseLease {
  /** Settles once the listener is paused; rejects when it could not be. */
  ready: Promise<void>;
  /** Lets the listener resume; settles once it has been resumed. */
  release(): Promise<void>;
}

export class HotkeyListenerPause {
  private tail: Promise<void> = Promise.resolve();

  constructor(private readonly call: Invoke = nativeCall) {}

  acquire(): ListenerPauseLease {
    let signal!: () => void;
    const released = new Promise<void>((resolve) => {
      signal = resolve;
    });
    const ready = this.tail.then(async () => {
      await this.call('pause_hotkey_listener');
    });
    const done = ready
      .catch(() => undefined)
      .then(() => released)
      .then(async () => {
        await this.call('resume_hotkey_listener');
      });
    this.tail = done.catch(() => undefined);
    return {
      ready,
      release: () => {
        signal();
        return done;
      },
    };
  }
}

export const hotkeyListenerPause = new HotkeyListenerPause();
