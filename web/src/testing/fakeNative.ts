/**
 * A stand-in for the native side under Vitest: WebKit's message handler
 * with reply, answering commands from a table and pushing events through
 * the bridge. Nothing native can run under Vitest; the real bridge is
 * exercised in the program's own GUI tests.
 */
import { installBridge } from '../native/bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

/** A rejection carrying `error` as the native side would send it. */
export class NativeFailure {
  constructor(readonly error: unknown) {}
}

export interface FakeNative {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Map<string, Handler>;
  on(cmd: string, handler: Handler | unknown): void;
  fail(cmd: string, error: unknown): void;
  emit(event: string, payload: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
  listening(event: string): number;
  uninstall(): void;
}

export function installFakeNative(): FakeNative {
  const handlers = new Map<string, Handler>();
  const calls: FakeNative['calls'] = [];
  const listeners = new Map<string, number>();
  let nextId = 1;
  handlers.set('plugin:event|listen', (args) => {
    listeners.set(String(args.event), (listeners.get(String(args.event)) ?? 0) + 1);
    return nextId++;
  });
  handlers.set('plugin:event|unlisten', (args) => {
    listeners.set(String(args.event), (listeners.get(String(args.event)) ?? 1) - 1);
    return null;
  });
  window.webkit = {
    messageHandlers: {
      quillory: {
        postMessage: async (message: unknown) => {
          const { cmd, args } = message as { cmd: string; args: Record<string, unknown> };
          calls.push({ cmd, args });
          const handler = handlers.get(cmd);
          if (!handler) return { ok: false, error: `Command ${cmd} is not available yet` };
          try {
            const value = await handler(args);
            if (value instanceof NativeFailure) return { ok: false, error: value.error };
            return { ok: true, value: value ?? null };
          } catch (error) {
            return { ok: false, error: error instanceof NativeFailure ? error.error : String(error) };
          }
        },
      },
    },
  };
  installBridge();
  return {
    calls,
    handlers,
    on(cmd, handler) {
      handlers.set(cmd, typeof handler === 'function' ? (handler as Handler) : () => handler);
    },
    fail(cmd, error) {
      handlers.set(cmd, () => new NativeFailure(error));
    },
    emit(event, payload) {
      window.__QUILLORY_BRIDGE__!.dispatchEvent!({ event, payload });
    },
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    listening: (event) => listeners.get(event) ?? 0,
    uninstall() {
      delete window.webkit;
      delete window.__QUILLORY_BRIDGE__;
    },
  };
}

/** Lets every settled promise's reactions run (a few rounds of the microtask queue). */
export async function flush(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
