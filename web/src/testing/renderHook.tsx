/** Runs a hook inside a real React root under jsdom and hands back its latest result. */
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';

export interface RenderedHook<T, P> {
  readonly current: T;
  rerender(props: P): Promise<void>;
  unmount(): void;
}

export async function renderHook<T, P = undefined>(hook: (props: P) => T, initialProps?: P): Promise<RenderedHook<T, P>> {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  let result: T;
  function Probe({ props }: { props: P }) {
    result = hook(props);
    return null;
  }
  const root = createRoot(document.createElement('div'));
  await act(async () => root.render(createElement(Probe, { props: initialProps as P })));
  return {
    get current() {
      return result;
    },
    async rerender(props: P) {
      await act(async () => root.render(createElement(Probe, { props })));
    },
    unmount: () => act(() => root.unmount()),
  };
}
