import { describe, expect, it } from 'vitest';
import { auth, signedOut } from '../../testing/records';
import { SessionOrder } from './ordering';
import { AuthStateStore } from './state';

describe('SessionOrder', () => {
  it.each([
    ['a newer revision', [auth({ sessionGeneration: 2, stateRevision: 3 })], auth({ sessionGeneration: 2, stateRevision: 4 }), true, 2],
    ['the same position again', [auth({ sessionGeneration: 2, stateRevision: 3 })], auth({ sessionGeneration: 2, stateRevision: 3 }), true, 1],
    ['an older revision', [auth({ sessionGeneration: 2, stateRevision: 3 })], auth({ sessionGeneration: 2, stateRevision: 2 }), false, 1],
    ['a newer generation with a lower revision', [auth({ sessionGeneration: 2, stateRevision: 9 })], auth({ sessionGeneration: 3, stateRevision: 0 }), true, 2],
  ])('admits %s, and only a newer position starts an epoch', (_what, before, snapshot, admitted, epochs) => {
    const order = new SessionOrder();
    for (const s of before) order.admit(s);
    expect(order.admit(snapshot)).toBe(admitted);
    expect(order.epoch).toBe(epochs);
  });

  it('after a sign-out refuses every signed-in snapshot of a session seen so far, until a newer one', () => {
    const order = new SessionOrder();
    order.admit(auth({ sessionGeneration: 4, stateRevision: 1 }));
    order.fenceSignOut();
    expect(order.admit(auth({ sessionGeneration: 4, stateRevision: 2 }))).toBe(false);
    // A signed-out snapshot of a later generation moves the fence with it.
    expect(order.admit(signedOut({ sessionGeneration: 5, stateRevision: 0 }))).toBe(true);
    expect(order.admit(auth({ sessionGeneration: 5, stateRevision: 1 }))).toBe(false);
    expect(order.admit(auth({ sessionGeneration: 6, stateRevision: 0 }))).toBe(true);
    expect(order.admit(auth({ sessionGeneration: 6, stateRevision: 1 }))).toBe(true);
  });

  it('starts an epoch whenever the signed-in user changes in the store, and stops when asked', () => {
    const order = new SessionOrder();
    const store = new AuthStateStore();
    const stop = order.watch(store);
    store.setState({ error: 'unrelated' });
    expect(order.epoch).toBe(0);
    store.setState({ isAuthenticated: true, user: { id: 'u1', email: 'a@example.com', emailVerified: true, roles: [] } });
    store.setState({ user: { id: 'u2', email: 'b@example.com', emailVerified: true, roles: [] } });
    expect(order.epoch).toBe(2);
    stop();
    store.setState({ isAuthenticated: false, user: null });
    expect(order.epoch).toBe(2);
  });
});
