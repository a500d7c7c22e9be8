import { act } from 'react';
import { expect, it } from 'vitest';
import { renderHook } from '../testing/renderHook';
import { useExclusiveAction } from './useExclusiveAction';

it('refuses a second start in the same tick, and is free again after a failure', async () => {
  const hook = await renderHook(() => useExclusiveAction());
  let finish!: () => void;
  const started: string[] = [];
  const errors: unknown[] = [];
  let first!: Promise<boolean>;
  let second!: Promise<boolean>;
  await act(async () => {
    first = hook.current.run(() => {
      started.push('first');
      return new Promise<void>((resolve) => (finish = resolve));
    });
    second = hook.current.run(async () => void started.push('second'));
  });
  expect(await second).toBe(false);
  expect(hook.current.busy).toBe(true);
  await act(async () => finish());
  expect(await first).toBe(true);
  expect(hook.current.busy).toBe(false);

  let failed!: Promise<boolean>;
  await act(async () => {
    failed = hook.current.run(() => Promise.reject(new Error('refused')), (error) => errors.push(error));
  });
  expect(await failed).toBe(false);
  expect(errors).toEqual([new Error('refused')]);
  expect(hook.current.busy).toBe(false);
  expect(started).toEqual(['first']);
  hook.unmount();
});
