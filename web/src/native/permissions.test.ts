import { describe, expect, it } from 'vitest';
import { ACCESS, admits, resolve } from './permissions';

describe('the page copy of the command permissions', () => {
  it.each([
    ['get_settings', 'main', false],
    ['get_settings', 'dashboard', true],
    ['start_recording', 'main', true],
    ['start_recording', 'dashboard', false],
    ['correct_last_dictation', 'main', true],
    ['correct_last_dictation', 'dashboard', true],
    ['transcribe', 'main', false],
    ['update_settings', 'dashboard', false],
    ['plugin:window|hide', 'main', true],
    ['plugin:window|hide', 'dashboard', false],
    ['plugin:app|version', 'dashboard', true],
    ['plugin:app|version', 'main', false],
    ['plugin:app|bundle_type', 'dashboard', true],
    ['no_such_command', 'dashboard', false],
  ])('%s from %s: %s', (command, label, expected) => {
    expect(admits(command, label)).toBe(expected);
  });

  it('has the sizes of the native table', () => {
    const own = (names: string[]) => names.filter((n) => !n.startsWith('plugin:'));
    const allowed = [...ACCESS.allowed.keys()];
    expect(own(allowed)).toHaveLength(112);
    expect(allowed.length - own(allowed).length).toBe(16);
    expect(ACCESS.denied.size).toBe(41);
    expect([...ACCESS.denied.values()].every((w) => w.join() === 'dashboard,main')).toBe(true);
    expect(ACCESS.allowed.get('get_window_label')).toEqual(['dashboard', 'main']);
  });

  it('lets an explicit denial win and resolves one-command permissions', () => {
    const access = resolve({
      permissions: { both: { allow: ['x'] }, block: { deny: ['x'] } },
      shellPermissions: {},
      capabilities: [
        { identifier: 'a', windows: ['dashboard'], permissions: ['both', 'block', 'allow-start-recording'] },
      ],
    });
    expect(admits('x', 'dashboard', access)).toBe(false);
    expect(admits('start_recording', 'dashboard', access)).toBe(true);
    expect(() =>
      resolve({ permissions: {}, shellPermissions: {}, capabilities: [{ identifier: 'a', windows: [], permissions: ['nope'] }] }),
    ).toThrow('unknown permission nope');
  });
});
