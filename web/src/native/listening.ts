/**
 * Keeping a native event listener for as long as its owner lives. The
 * registration is asynchronous: an owner that ends before it lands must
 * still end it, or the listener would outlive its screen.
 */
import { useEffect, type DependencyList } from 'react';
import type { UnlistenFn } from './bridge';

/** Holds the listener `registration` makes; the returned function ends it, now or once it lands. */
export function holdListener(registration: Promise<UnlistenFn>, onError: (error: unknown) => void = () => undefined): () => void {
  let stopped = false;
  let unlisten: UnlistenFn | null = null;
  registration.then(
    (fn) => {
      if (stopped) void fn().catch(() => undefined);
      else unlisten = fn;
    },
    onError,
  );
  return () => {
    stopped = true;
    void unlisten?.().catch(() => undefined);
  };
}

/** A listener held while the component is mounted and `deps` stay the same. */
export function useNativeListener(register: () => Promise<UnlistenFn>, deps: DependencyList, onError?: (error: unknown) => void): void {
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => holdListener(register(), onError), deps);
}
