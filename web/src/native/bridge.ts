/**
 * The page's side of the native bridge: commands by name with JSON
 * arguments, and named events pushed by the native side.
 *
 * Wire form: the page posts {cmd, args} to the "quillory" message handler
 * and gets back {ok: true, value} or {ok: false, error}; events arrive as
 * __QUILLORY_BRIDGE__.dispatchEvent({event, payload}).
 */

/** The error record some commands answer with. */
export interface NativeError {
  code: string;
  message: string;
  recovery: 'retry' | 'reauthenticate' | 'resolve-locally' | 'none';
}

/** What a listener receives. */
export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventCallback<T = unknown> = (event: NativeEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

interface BridgeReply {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

export interface BridgeGlobal {
  windowLabel?: string;
  dispatchEvent?: (event: NativeEvent) => void;
  invoke?: typeof invoke;
  listen?: typeof listen;
}

declare global {
  interface Window {
    __QUILLORY_BRIDGE__?: BridgeGlobal;
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

export const BRIDGE_UNAVAILABLE = 'The native bridge is not available';

/**
 * The deepest nesting of a call's arguments. The native side refuses deeper
 * ones with the same sentence; and WebKit itself neither delivers nor settles
 * a message nested some tens of thousands of levels deep, so such a call is
 * refused here, before it is posted.
 */
export const MAX_ARGS_DEPTH = 128;
export const ARGS_TOO_DEEP = `Invalid IPC message: arguments nested deeper than ${MAX_ARGS_DEPTH} levels`;

// Walked without recursion: a recursive walk would itself run out of stack
// on the values it is there to refuse.
function nestedDeeperThan(value: unknown, limit: number): boolean {
  const pending: [unknown, number][] = [[value, 1]];
  while (pending.length > 0) {
    const [item, depth] = pending.pop()!;
    if (item === null || typeof item !== 'object' || ArrayBuffer.isView(item)) continue;
    if (depth > limit) return true;
    for (const inner of Array.isArray(item) ? item : Object.values(item)) pending.push([inner, depth + 1]);
  }
  return false;
}

function messageHandler(): MessageHandler | undefined {
  return window.webkit?.messageHandlers?.quillory;
}

/**
 * Calls a native command. Resolves with its result; rejects with the
 * command's error exactly as the native side sent it: a sentence (string)
 * or a record such as {@link NativeError}.
 */
export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> | Uint8Array = {},
): Promise<T> {
  const handler = messageHandler();
  if (!handler) throw BRIDGE_UNAVAILABLE;
  if (nestedDeeperThan(args, MAX_ARGS_DEPTH)) throw ARGS_TOO_DEEP;
  const reply = (await handler.postMessage({ cmd, args })) as BridgeReply | null;
  if (reply && reply.ok) return reply.value as T;
  throw reply ? reply.error : BRIDGE_UNAVAILABLE;
}

// Keyed by the page's own ids: a listener is in place before the native
// side hears of it, so nothing it emits right away can be missed.
const callbacks = new Map<string, Map<number, EventCallback>>();
let lastLocalId = 0;

function dispatchEvent(message: NativeEvent): void {
  const forEvent = callbacks.get(message.event);
  if (!forEvent) return;
  for (const callback of [...forEvent.values()]) {
    try {
      callback({ event: message.event, payload: message.payload });
    } catch (error) {
      console.error(`listener of ${message.event} failed`, error);
    }
  }
}

function drop(event: string, localId: number): boolean {
  const current = callbacks.get(event);
  if (!current?.delete(localId)) return false;
  if (current.size === 0) callbacks.delete(event);
  return true;
}

/** Subscribes to a named native event; resolves with the function that ends it. */
export async function listen<T = unknown>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  const localId = ++lastLocalId;
  let forEvent = callbacks.get(event);
  if (!forEvent) {
    forEvent = new Map();
    callbacks.set(event, forEvent);
  }
  // The native side may emit as soon as it knows the listener, and that
  // event can arrive before the answer to this call does.
  forEvent.set(localId, callback as EventCallback);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event });
  } catch (error) {
    drop(event, localId);
    throw error;
  }
  return async () => {
    if (!drop(event, localId)) return;
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}

/** Like {@link listen}, ended after the first event. */
export async function once<T = unknown>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | undefined;
  let fired = false;
  unlisten = await listen<T>(event, (e) => {
    if (fired) return;
    fired = true;
    void unlisten?.();
    callback(e);
  });
  return unlisten;
}

/** Makes the native side's event deliveries reach this module's listeners. */
export function installBridge(target: Window = window): BridgeGlobal {
  const handle = (target.__QUILLORY_BRIDGE__ ??= {});
  handle.dispatchEvent = dispatchEvent;
  handle.invoke = invoke;
  handle.listen = listen;
  return handle;
}

/** The shared error record's test (code, message and one of the four recoveries). */
export { isNativeError } from './records';
