import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush } from '../testing/fakeNative';
import { RecordingController, type RecordingDependencies } from './recordingController';
import { invokeRecordingCommand } from '../native/recordingIpc';

/** Hand-driven native commands: each call waits until the test answers it, unless told to answer at once. */
function harness(auto: Partial<Record<'start' | 'stop' | 'transcribe' | 'cancel', unknown>> = { start: null, stop: null, transcribe: { finalText: 'Hello.' }, cancel: null }) {
  const log: string[] = [];
  const pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const errors: [string, string][] = [];
  let locked = false;
  let autoStops = 0;
  const command = (name: 'start' | 'stop' | 'transcribe' | 'cancel') => (id: string) => {
    log.push(`${name} ${id}`);
    if (name in auto) {
      const value = auto[name];
      return value instanceof Error ? Promise.reject(value) : Promise.resolve(value);
    }
    return new Promise((resolve, reject) => pending.set(`${name} ${id}`, { resolve, reject }));
  };
  const deps: RecordingDependencies = {
    isLocked: () => locked,
    start: command('start'),
    stop: command('stop'),
    transcribe: command('transcribe') as RecordingDependencies['transcribe'],
    cancel: command('cancel'),
    onError: (error, name) => errors.push([name, error instanceof Error ? error.message : String(error)]),
    onAutoStop: () => autoStops++,
  };
  const controller = new RecordingController(deps);
  const states: string[] = [];
  controller.subscribe(() => states.push(`${controller.getSnapshot().state}/${controller.getSnapshot().recordingMode}`));
  return {
    controller,
    log,
    errors,
    states,
    answer: (key: string, value: unknown) => pending.get(key)!.resolve(value),
    refuse: (key: string, error: unknown) => pending.get(key)!.reject(error),
    lock: (on: boolean) => (locked = on),
    get autoStops() {
      return autoStops;
    },
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('RecordingController', () => {
  it('runs one take from a shortcut start to delivered text, publishing before each command leaves', async () => {
    const h = harness();
    const seenAtStart: string[] = [];
    h.controller.subscribe(() => seenAtStart.push(`${h.log.length}`));
    await h.controller.begin('push-to-talk', 's1');
    await h.controller.finish('push-to-talk', 's1');
    expect(h.log).toEqual(['start s1', 'stop s1', 'transcribe s1']);
    expect(h.states).toEqual(['listening/push-to-talk', 'processing/none', 'idle/none']);
    expect(seenAtStart.slice(0, 2)).toEqual(['0', '1']); // listening before start, processing before stop
    expect(h.controller.getSnapshot().deliveredTakes).toBe(1);
  });

  it.each([
    ['the same start delivered twice', async (h: ReturnType<typeof harness>) => {
      await h.controller.begin('push-to-talk', 's1');
      await h.controller.begin('push-to-talk', 's1');
    }, ['start s1'], 'listening/push-to-talk'],
    ['a start with another id during a take', async (h: ReturnType<typeof harness>) => {
      await h.controller.begin('toggle', 's1');
      await h.controller.begin('push-to-talk', 's2');
    }, ['start s1', 'cancel s2'], 'listening/toggle'],
    ['a push-to-talk stop for a toggle take', async (h: ReturnType<typeof harness>) => {
      await h.controller.begin('toggle', 's1');
      await h.controller.finish('push-to-talk', 's1');
    }, ['start s1'], 'listening/toggle'],
    ['a stop for another id', async (h: ReturnType<typeof harness>) => {
      await h.controller.begin('toggle', 's1');
      await h.controller.finish('toggle', 's9');
    }, ['start s1'], 'listening/toggle'],
    ['a native cancel for another id', async (h: ReturnType<typeof harness>) => {
      await h.controller.begin('toggle', 's1');
      h.controller.cancelledByNative('s9');
      await flush();
    }, ['start s1'], 'listening/toggle'],
    ['a start while the pill is unavailable', async (h: ReturnType<typeof harness>) => {
      h.lock(true);
      await h.controller.begin('push-to-talk', 's1');
      await h.controller.begin('click');
    }, ['cancel s1'], 'idle/none'],
  ])('%s', async (_what, act, log, state) => {
    const h = harness();
    await act(h);
    expect(h.log).toEqual(log);
    const { state: now, recordingMode } = h.controller.getSnapshot();
    expect(`${now}/${recordingMode}`).toBe(state);
  });

  it('a toggle stop without a session id ends the current toggle take', async () => {
    const h = harness();
    await h.controller.begin('toggle', 's1');
    await h.controller.finish('toggle');
    expect(h.log).toEqual(['start s1', 'stop s1', 'transcribe s1']);
  });

  it('a native cancel of the current take goes through processing to idle without a command', async () => {
    const h = harness();
    await h.controller.begin('toggle', 's1');
    h.controller.cancelledByNative('s1');
    await flush();
    expect(h.log).toEqual(['start s1']);
    expect(h.states).toEqual(['listening/toggle', 'processing/none', 'idle/none']);
    expect(h.controller.getSnapshot().deliveredTakes).toBe(0);
  });

  it('a cancel while the start is in flight is sent at once; the take is released without a stop', async () => {
    const h = harness({ stop: null, transcribe: { finalText: 'x' }, cancel: null });
    const started = h.controller.begin('click');
    await flush();
    const id = h.log[0].split(' ')[1];
    const done = h.controller.cancel();
    expect(h.log).toEqual([`start ${id}`, `cancel ${id}`]);
    h.answer(`start ${id}`, null);
    await done;
    await started;
    expect(h.log).toEqual([`start ${id}`, `cancel ${id}`]);
    expect(h.controller.getSnapshot()).toEqual({ state: 'idle', recordingMode: 'none', deliveredTakes: 0 });
    expect(h.errors).toEqual([]);
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it('a failed start is reported, its take cancelled, and the controller back to idle', async () => {
    const h = harness({ start: new Error('Microphone unavailable'), cancel: null });
    await h.controller.begin('push-to-talk', 's1');
    expect(h.errors).toEqual([['start_recording', 'Microphone unavailable']]);
    expect(h.log).toEqual(['start s1', 'cancel s1']);
    expect(h.controller.getSnapshot().state).toBe('idle');
  });

  it.each([
    ['a failed stop', { stop: new Error('Device lost'), transcribe: null, cancel: null }, [['stop_recording', 'Device lost']], ['start s1', 'stop s1', 'cancel s1'], 0],
    ['a failed transcription', { stop: null, transcribe: new Error('Model crashed'), cancel: null }, [['transcribe_and_inject', 'Model crashed']], ['start s1', 'stop s1', 'transcribe s1', 'cancel s1'], 0],
    ['blank final text', { stop: null, transcribe: { finalText: ' \n\t ' }, cancel: null }, [], ['start s1', 'stop s1', 'transcribe s1'], 0],
    ['text after a cancel that failed', { stop: null, transcribe: { finalText: 'Hi' }, cancel: new Error('already delivered') }, [], ['start s1', 'stop s1', 'transcribe s1'], 1],
  ])('%s', async (_what, auto, errors, log, delivered) => {
    const h = harness({ start: null, ...auto });
    await h.controller.begin('toggle', 's1');
    await h.controller.finish('toggle', 's1');
    expect(h.errors).toEqual(errors);
    expect(h.log).toEqual(log);
    expect(h.controller.getSnapshot()).toEqual({ state: 'idle', recordingMode: 'none', deliveredTakes: delivered });
  });

  it('auto-stops a take still listening after 120 s, playing the stop cue', async () => {
    const h = harness();
    await h.controller.begin('click');
    await vi.advanceTimersByTimeAsync(119_999);
    expect(h.autoStops).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.autoStops).toBe(1);
    expect(h.log.map((l) => l.split(' ')[0])).toEqual(['start', 'stop', 'transcribe']);
    expect(h.controller.getSnapshot().deliveredTakes).toBe(1);
  });

  it('a take the native side stopped at its length limit is transcribed once, with the stop cue', async () => {
    const h = harness();
    await h.controller.begin('push-to-talk', 's1');
    h.controller.limitReached('other');
    h.controller.limitReached('s1');
    h.controller.limitReached('s1');
    await flush();
    // The key's release comes later and changes nothing.
    await h.controller.finish('push-to-talk', 's1');
    expect(h.autoStops).toBe(1);
    expect(h.log).toEqual(['start s1', 'stop s1', 'transcribe s1']);
    expect(h.controller.getSnapshot().deliveredTakes).toBe(1);
  });

  describe('a press right after a take, while the page still awaits its text', () => {
    // The native side has already released the first take when it admits
    // the second press; the page hears the text only a moment later.
    const second = async (release: boolean) => {
      const h = harness({ start: null, stop: null, cancel: null });
      await h.controller.begin('push-to-talk', 's1');
      void h.controller.finish('push-to-talk', 's1');
      await flush();
      await h.controller.begin('push-to-talk', 's2');
      if (release) await h.controller.finish('push-to-talk', 's2');
      expect(h.log).toEqual(['start s1', 'stop s1', 'transcribe s1']);
      h.answer('transcribe s1', { finalText: 'One.' });
      await flush();
      return h;
    };

    it('is admitted once the first take has ended, and records until its release', async () => {
      const h = await second(false);
      expect(h.log).toEqual(['start s1', 'stop s1', 'transcribe s1', 'start s2']);
      expect(h.controller.getSnapshot()).toEqual({ state: 'listening', recordingMode: 'push-to-talk', deliveredTakes: 1 });
      void h.controller.finish('push-to-talk', 's2');
      await flush();
      expect(h.log.slice(3)).toEqual(['start s2', 'stop s2', 'transcribe s2']);
    });

    it('keeps a release that came while it waited', async () => {
      const h = await second(true);
      expect(h.log.slice(3)).toEqual(['start s2', 'stop s2', 'transcribe s2']);
      h.answer('transcribe s2', { finalText: 'Two.' });
      await flush();
      expect(h.controller.getSnapshot()).toEqual({ state: 'idle', recordingMode: 'none', deliveredTakes: 2 });
      expect(h.errors).toEqual([]);
    });

    it('is cancelled with the page, and a third press meanwhile is refused', async () => {
      const h = harness({ start: null, stop: null, cancel: null });
      await h.controller.begin('push-to-talk', 's1');
      void h.controller.finish('push-to-talk', 's1');
      await flush();
      await h.controller.begin('push-to-talk', 's2');
      await h.controller.begin('push-to-talk', 's3');
      void h.controller.cancel();
      await flush();
      expect(h.log).toEqual(['start s1', 'stop s1', 'transcribe s1', 'cancel s3', 'cancel s2', 'cancel s1']);
    });
  });

  it('losing the sign-in during a take cancels it and nothing is stopped or delivered', async () => {
    const h = harness({ start: null, cancel: null });
    await h.controller.begin('toggle', 's1');
    h.lock(true);
    await h.controller.cancel();
    expect(h.log).toEqual(['start s1', 'cancel s1']);
    expect(h.controller.getSnapshot()).toEqual({ state: 'idle', recordingMode: 'none', deliveredTakes: 0 });
  });
});

describe('invokeRecordingCommand', () => {
  function invoker() {
    const calls: string[] = [];
    const answers = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
    const cancelOutcome = { fail: false };
    const invoke = (command: string, args: Record<string, unknown>) => {
      calls.push(`${command} ${args.sessionId}`);
      if (command === 'cancel_recording_session')
        return cancelOutcome.fail ? Promise.reject('Session already finished') : Promise.resolve(null);
      return new Promise((resolve, reject) => answers.set(command, { resolve, reject }));
    };
    return { invoke, calls, answers, cancelOutcome };
  }

  it('returns a reply that comes in time and clears its timer', async () => {
    const i = invoker();
    const call = invokeRecordingCommand(i.invoke, 'stop_recording', 's1', 15_000);
    i.answers.get('stop_recording')!.resolve('ok');
    await expect(call).resolves.toBe('ok');
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ['start_recording', 15_000, 'start_recording timed out after 15s'],
    ['transcribe_and_inject', 600_000, 'transcribe_and_inject timed out after 600s'],
  ])('%s not answering in time is cancelled and reported as timed out', async (command, limit, text) => {
    const i = invoker();
    const call = invokeRecordingCommand(i.invoke, command, 's1', limit);
    const outcome = expect(call).rejects.toThrow(text);
    await vi.advanceTimersByTimeAsync(limit);
    await outcome;
    expect(i.calls).toEqual([`${command} s1`, 'cancel_recording_session s1']);
  });

  it('when the cancel fails, waits for the command’s real reply', async () => {
    const i = invoker();
    i.cancelOutcome.fail = true;
    const call = invokeRecordingCommand(i.invoke, 'transcribe_and_inject', 's1', 600_000);
    await vi.advanceTimersByTimeAsync(600_000);
    await vi.advanceTimersByTimeAsync(60_000);
    i.answers.get('transcribe_and_inject')!.resolve({ finalText: 'Delivered late.' });
    await expect(call).resolves.toEqual({ finalText: 'Delivered late.' });
  });
});
