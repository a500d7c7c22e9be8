import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative, type FakeNative } from '../testing/fakeNative';
import * as fixtures from '../testing/records';
import { listenNative, nativeCommand, nativeErrorMessage } from './commands';

let native: FakeNative;
beforeEach(() => {
  native = installFakeNative();
});
afterEach(() => native.uninstall());

const MAX = 2 ** 53 - 1;

// Each row: a command, a well-formed reply, ways to spoil it, and the failure text.
const REPLY_TABLE: [string, unknown, [string, (v: any) => void][], string][] = [
  [
    'get_transcription_snapshot',
    fixtures.transcription({ operation: fixtures.operation() }),
    [
      ['revision 1.5', (v) => (v.revision = 1.5)],
      ['negative revision', (v) => (v.revision = -1)],
      ['revision above 2^53-1', (v) => (v.revision = MAX + 1)],
      ['readiness of no kind', (v) => (v.readiness = 'warming')],
      ['local target without modelId', (v) => (v.configuredTarget = { kind: 'local' })],
      ['cloud target with a numeric language', (v) => (v.configuredTarget = { kind: 'cloud', language: 5 })],
      ['operation without requestId', (v) => delete v.operation.requestId],
      ['operation progress with a fraction', (v) => (v.operation.progress.downloaded = 0.5)],
      ['operation error that is no NativeError', (v) => (v.operation.error = { code: 'X', message: 'y', recovery: 'later' })],
      ['setupComplete as text', (v) => (v.setupComplete = 'true')],
    ],
    'Invalid native transcription snapshot',
  ],
  [
    'set_preference_pill_style',
    fixtures.preferences(),
    [
      ['pillStyle "logo"', (v) => (v.pillStyle = 'logo')],
      ['widgetVisibility "sometimes"', (v) => (v.widgetVisibility = 'sometimes')],
      ['widgetLocked missing', (v) => delete v.widgetLocked],
    ],
    'Invalid native preferences snapshot',
  ],
  ['set_widget_visibility', fixtures.preferences(), [['pillStyle "logo"', (v) => (v.pillStyle = 'logo')]], 'Invalid native preferences snapshot'],
  [
    'check_session',
    fixtures.auth(),
    [
      ['a role that is a number', (v) => (v.user.roles = ['member', 7])],
      ['status "expired"', (v) => (v.status = 'expired')],
      ['tokenExpiryMs negative', (v) => (v.tokenExpiryMs = -5)],
      ['sessionGeneration missing', (v) => delete v.sessionGeneration],
    ],
    'Invalid native auth snapshot',
  ],
  [
    'get_history_page',
    fixtures.historyPage({ records: [fixtures.historyRecord(), fixtures.historyRecord({ id: 'h2' })] }),
    [
      ['nextOffset absent', (v) => delete v.nextOffset],
      ['one record with a fractional word count', (v) => (v.records[1].word_count = 2.5)],
      ['one record without a timestamp', (v) => delete v.records[0].timestamp],
    ],
    'Invalid native history page',
  ],
  [
    'get_statistics_snapshot',
    fixtures.statistics(),
    [
      ['stats missing', (v) => delete v.stats],
      ['last_used a number', (v) => (v.stats.last_used = 5)],
    ],
    'Invalid native statistics snapshot',
  ],
];

describe('nativeCommand', () => {
  describe.each(REPLY_TABLE)('%s', (command, good, spoilers, failure) => {
    it('passes the well-formed reply through', async () => {
      native.on(command, good);
      await expect(nativeCommand(command)).resolves.toEqual(good);
    });
    it.each(spoilers)('refuses the whole reply for %s', async (_what, spoil) => {
      const bad = structuredClone(good);
      spoil(bad);
      native.on(command, bad);
      await expect(nativeCommand(command)).rejects.toThrow(failure);
    });
  });

  it('accepts a null model operation and refuses one without requestId', async () => {
    native.on('get_model_operation', null);
    await expect(nativeCommand('get_model_operation', { jobId: 'j' })).resolves.toBeNull();
    const { requestId: _, ...withoutRequest } = fixtures.operation();
    native.on('get_model_operation', withoutRequest);
    await expect(nativeCommand('get_model_operation', { jobId: 'j' })).rejects.toThrow('Invalid native model operation');
    expect(native.callsOf('get_model_operation')).toEqual([{ jobId: 'j' }, { jobId: 'j' }]);
  });

  it('accepts a signed-out snapshot whose user is null', async () => {
    native.on('get_auth_state', fixtures.signedOut());
    await expect(nativeCommand('get_auth_state')).resolves.toMatchObject({ user: null });
  });

  it('returns other commands unchecked and passes failures on unchanged', async () => {
    native.on('start_web_login', { anything: true });
    await expect(nativeCommand('start_web_login')).resolves.toEqual({ anything: true });
    const error = { code: 'STORAGE_FULL', message: 'Disk full', recovery: 'resolve-locally' };
    native.fail('refresh_tokens', error);
    await expect(nativeCommand('refresh_tokens')).rejects.toEqual(error);
  });
});

describe('nativeErrorMessage', () => {
  it.each([
    [{ code: 'X', message: 'The model is busy', recovery: 'retry' }, 'The model is busy'],
    [new Error('Invalid native auth snapshot'), 'Invalid native auth snapshot'],
    ['Command logout is not available yet', 'Command logout is not available yet'],
    [{ code: 'AUTH_START_FAILED', recovery: 'retry' }, 'The desktop operation could not be completed.'],
    [{ message: 'Sign-in is paused for maintenance' }, 'Sign-in is paused for maintenance'],
    [{ message: 42 }, 'The desktop operation could not be completed.'],
    [new Error(''), 'The desktop operation could not be completed.'],
    ['  ', 'The desktop operation could not be completed.'],
    [42, 'The desktop operation could not be completed.'],
    [true, 'The desktop operation could not be completed.'],
    [[], 'The desktop operation could not be completed.'],
    [null, 'The desktop operation could not be completed.'],
    [undefined, 'The desktop operation could not be completed.'],
  ])('%j -> %s', (error, text) => {
    expect(nativeErrorMessage(error)).toBe(text);
  });

  it("gives the caller's own sentence for a failure without words, never the failure's text form", () => {
    for (const error of [{ code: 'X' }, 42, null]) expect(nativeErrorMessage(error, 'Login failed')).toBe('Login failed');
    expect(nativeErrorMessage({ message: 'No pending auth flow' }, 'Login failed')).toBe('No pending auth flow');
  });
});

describe('listenNative', () => {
  it('drops a payload that fails its event check and passes other events as they came', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const seen: unknown[] = [];
    await listenNative('auth-state-changed', (p) => seen.push(p));
    await listenNative('deep-link://open', (p) => seen.push(p));
    native.emit('auth-state-changed', { ...fixtures.auth(), status: 'sleeping' });
    native.emit('auth-state-changed', fixtures.auth());
    native.emit('deep-link://open', { whatever: 1 });
    expect(seen).toEqual([fixtures.auth(), { whatever: 1 }]);
    expect(warn).toHaveBeenCalledWith('Ignoring an invalid native auth-state-changed payload');
    warn.mockRestore();
  });
});
