/** A recording command with a time-out that releases the take when it fires. */
type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export async function invokeRecordingCommand<T = unknown>(
  invoke: Invoke,
  command: string,
  sessionId: string,
  timeoutMs: number,
): Promise<T> {
  const call = invoke(command, { sessionId }) as Promise<T>;
  const timeoutError = new Error(`${command} timed out after ${Math.round(timeoutMs / 1000)}s`);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const TIMED_OUT = Symbol('timed out');
  try {
    const first = await Promise.race([
      call,
      new Promise<typeof TIMED_OUT>((resolve) => {
        timer = setTimeout(() => resolve(TIMED_OUT), timeoutMs);
      }),
    ]);
    if (first !== TIMED_OUT) return first as T;
  } finally {
    clearTimeout(timer);
  }
  try {
    await invoke('cancel_recording_session', { sessionId });
  } catch {
    // Beyond cancelling: the command's own outcome counts, however long it takes.
    return call;
  }
  call.catch(() => undefined);
  throw timeoutError;
}
