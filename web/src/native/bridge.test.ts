import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ARGS_TOO_DEEP,
  BRIDGE_UNAVAILABLE,
  MAX_ARGS_DEPTH,
  installBridge,
  invoke,
  isNativeError,
  listen,
  once,
} from './bridge';
import { getBundleType, getCurrentWindow, openUrl } from './shell';

// A stand-in for the native side of the wire: WebKit's message handler with
// reply. Nothing native can run under Vitest; the real bridge is exercised
// by the program's own GUI test under Xvfb.
type Answer = { ok: true; value: unknown } | { ok: false; error: unknown };
let calls: { cmd: string; args: unknown }[] = [];
let answer: (cmd: string, args: unknown) => Answer;
let nextId = 1;

beforeEach(() => {
  calls = [];
  nextId = 1;
  answer = (cmd) =>
    cmd === 'plugin:event|listen' ? { ok: true, value: nextId++ } : { ok: true, value: null };
  window.webkit = {
    messageHandlers: {
      quillory: {
        postMessage: async (message: unknown) => {
          const { cmd, args } = message as { cmd: string; args: unknown };
          calls.push({ cmd, args });
          return answer(cmd, args);
        },
      },
    },
  };
  installBridge();
});

afterEach(() => {
  delete window.webkit;
  delete window.__QUILLORY_BRIDGE__;
});

const deliver = (event: string, payload: unknown) =>
  window.__QUILLORY_BRIDGE__!.dispatchEvent!({ event, payload });

describe('invoke', () => {
  it('posts the command with its arguments and resolves with the value', async () => {
    answer = () => ({ ok: true, value: { label: 'main' } });
    await expect(invoke('get_window_label', { a: 1 })).resolves.toEqual({ label: 'main' });
    expect(calls).toEqual([{ cmd: 'get_window_label', args: { a: 1 } }]);
  });

  it.each([
    ['a sentence', 'Command get_settings not allowed by ACL'],
    ['a NativeError record', { code: 'STORAGE_FULL', message: 'The disk is full', recovery: 'resolve-locally' }],
  ])('rejects with %s exactly as sent', async (_kind, error) => {
    answer = () => ({ ok: false, error });
    await expect(invoke('x')).rejects.toEqual(error);
  });

  it('sends an empty object when there are no arguments and bytes as they are', async () => {
    await invoke('a');
    const bytes = new Uint8Array([1, 2, 3]);
    await invoke('b', bytes);
    expect(calls[0].args).toEqual({});
    expect(calls[1].args).toBe(bytes);
  });

  it('refuses arguments nested deeper than the native side reads, without posting them', async () => {
    const nested = (levels: number) => {
      let value: unknown = 'light';
      for (let i = 1; i < levels; ++i) value = [value];
      return { theme: value };
    };
    await invoke('a', nested(MAX_ARGS_DEPTH));
    await expect(invoke('b', nested(MAX_ARGS_DEPTH + 1))).rejects.toBe(ARGS_TOO_DEEP);
    await expect(invoke('c', nested(200_000))).rejects.toBe(ARGS_TOO_DEEP);
    expect(calls.map((call) => call.cmd)).toEqual(['a']);
  });

  it('rejects clearly outside the program', async () => {
    delete window.webkit;
    await expect(invoke('a')).rejects.toBe(BRIDGE_UNAVAILABLE);
  });
});

describe('listen', () => {
  it('delivers events of its name only, until unlistened', async () => {
    const seen: unknown[] = [];
    const unlisten = await listen('theme-changed', (e) => seen.push(e.payload));
    deliver('theme-changed', 'light');
    deliver('other', 'ignored');
    await unlisten();
    deliver('theme-changed', 'black');
    expect(seen).toEqual(['light']);
    expect(calls).toEqual([
      { cmd: 'plugin:event|listen', args: { event: 'theme-changed' } },
      { cmd: 'plugin:event|unlisten', args: { event: 'theme-changed', eventId: 1 } },
    ]);
  });

  it('keeps other listeners going when one throws or unlistens', async () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    const first = await listen('e', () => {
      throw new Error('boom');
    });
    await listen('e', (e) => seen.push(`b:${e.payload}`));
    deliver('e', 1);
    await first();
    deliver('e', 2);
    expect(seen).toEqual(['b:1', 'b:2']);
    expect(quiet).toHaveBeenCalledOnce();
    quiet.mockRestore();
  });

  it('once ends after the first event', async () => {
    const seen: unknown[] = [];
    await once('e', (e) => seen.push(e.payload));
    deliver('e', 1);
    deliver('e', 2);
    expect(seen).toEqual([1]);
  });

  it('rejects when the shell refuses the subscription, and hears nothing', async () => {
    answer = () => ({ ok: false, error: 'Command plugin:event|listen not allowed by ACL' });
    const seen: unknown[] = [];
    await expect(listen('e', (e) => seen.push(e.payload))).rejects.toBe(
      'Command plugin:event|listen not allowed by ACL',
    );
    deliver('e', 1);
    expect(seen).toEqual([]);
  });

  it('hears an event the native side sends before its answer arrives', async () => {
    const seen: unknown[] = [];
    answer = (cmd) => {
      // The native side emits as soon as it knows the listener.
      if (cmd === 'plugin:event|listen') deliver('deep-link://open', 'quillory://open');
      return { ok: true, value: nextId++ };
    };
    await listen('deep-link://open', (e) => seen.push(e.payload));
    expect(seen).toEqual(['quillory://open']);
  });
});

describe('shell calls', () => {
  it('name the shell commands the permission lists grant', async () => {
    window.__QUILLORY_BRIDGE__!.windowLabel = 'dashboard';
    const current = getCurrentWindow();
    expect(current.label).toBe('dashboard');
    await current.hide();
    await current.close();
    await current.minimize();
    await current.toggleMaximize();
    await current.internalToggleMaximize();
    await current.startDragging();
    await openUrl('mailto:someone@example.org');
    await getBundleType();
    expect(calls.map((c) => c.cmd)).toEqual([
      'plugin:window|hide',
      'plugin:window|close',
      'plugin:window|minimize',
      'plugin:window|toggle_maximize',
      'plugin:window|internal_toggle_maximize',
      'plugin:window|start_dragging',
      'plugin:shell|open',
      'plugin:app|bundle_type',
    ]);
    expect(calls[6].args).toEqual({ path: 'mailto:someone@example.org' });
  });
});

describe('the shared error record', () => {
  it('is recognised by its code, message and recovery', () => {
    expect(isNativeError({ code: 'X', message: 'Try again later', recovery: 'retry' })).toBe(true);
    expect(isNativeError({ code: 'X', message: 'Try again later', recovery: 'later' })).toBe(false);
    expect(isNativeError('text')).toBe(false);
  });
});
