import { describe, expect, it } from 'vitest';
import { flush } from '../../testing/fakeNative';
import { HotkeyListenerPause } from './hotkeyListenerPause';

/** An invoke whose calls are answered by the test, one at a time. */
function fakeInvoke() {
  const log: string[] = [];
  const pending: { command: string; settle: (ok: boolean) => void }[] = [];
  const call = (command: string) =>
    new Promise<unknown>((resolve, reject) => {
      log.push(command);
      pending.push({ command, settle: (ok) => (ok ? resolve(null) : reject(new Error(`${command} failed`))) });
    });
  const answer = async (command: string, ok = true) => {
    await flush();
    const index = pending.findIndex((p) => p.command === command);
    if (index < 0) throw new Error(`no pending ${command}; log ${log.join(', ')}`);
    pending.splice(index, 1)[0].settle(ok);
    await flush();
  };
  return { log, pending, call, answer };
}

describe('HotkeyListenerPause', () => {
  it('pauses, and resumes only once released', async () => {
    const native = fakeInvoke();
    const pause = new HotkeyListenerPause(native.call);
    const lease = pause.acquire();
    let ready = false;
    void lease.ready.then(() => (ready = true));
    await native.answer('pause_hotkey_listener');
    expect(ready).toBe(true);
    await flush();
    expect(native.log).toEqual(['pause_hotkey_listener']);
    const released = lease.release();
    await native.answer('resume_hotkey_listener');
    await released;
    expect(native.log).toEqual(['pause_hotkey_listener', 'resume_hotkey_listener']);
  });

  it('a second capture pauses only after the first one has resumed', async () => {
    const native = fakeInvoke();
    const pause = new HotkeyListenerPause(native.call);
    const first = pause.acquire();
    await native.answer('pause_hotkey_listener');
    const second = pause.acquire();
    let secondReady = false;
    void second.ready.then(() => (secondReady = true));
    await flush();
    expect(native.log).toEqual(['pause_hotkey_listener']);
    void first.release();
    await flush();
    expect(native.log).toEqual(['pause_hotkey_listener', 'resume_hotkey_listener']);
    expect(secondReady).toBe(false);
    await native.answer('resume_hotkey_listener');
    expect(native.log).toEqual(['pause_hotkey_listener', 'resume_hotkey_listener', 'pause_hotkey_listener']);
    expect(secondReady).toBe(false);
    await native.answer('pause_hotkey_listener');
    expect(secondReady).toBe(true);
    void second.release();
    await native.answer('resume_hotkey_listener');
    expect(native.log).toEqual(['pause_hotkey_listener', 'resume_hotkey_listener', 'pause_hotkey_listener', 'resume_hotkey_listener']);
  });

  it('a failed pause still resumes once released, and the next capture goes on after it', async () => {
    const native = fakeInvoke();
    const pause = new HotkeyListenerPause(native.call);
    const first = pause.acquire();
    const failure = first.ready.then(
      () => 'paused',
      (error: Error) => error.message,
    );
    await native.answer('pause_hotkey_listener', false);
    expect(await failure).toBe('pause_hotkey_listener failed');
    const second = pause.acquire();
    await flush();
    expect(native.log).toEqual(['pause_hotkey_listener']);
    const done = first.release();
    await native.answer('resume_hotkey_listener', false);
    await expect(done).rejects.toThrow('resume_hotkey_listener failed');
    // A failed resume does not stall the chain.
    await native.answer('pause_hotkey_listener');
    await expect(second.ready).resolves.toBeUndefined();
    expect(native.log).toEqual(['pause_hotkey_listener', 'resume_hotkey_listener', 'pause_hotkey_listener']);
  });
});
