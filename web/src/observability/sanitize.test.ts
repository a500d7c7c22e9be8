import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative, flush, type FakeNative } from '../testing/fakeNative';
import { Client, parseStack } from './client';
import { filteredRelayTransport, relayBreadcrumb, relayDisabled, resetRelay } from './relay';
import { relayBreadcrumbHook } from './reporting';
import { breadcrumbRule, dataRule, FALLBACK_MESSAGE, REDACTED, sanitizeEnvelope, urlRule, type Envelope } from './sanitize';

const ID = '0123456789abcdef0123456789abcdef';
const event = (payload: Record<string, unknown>): Envelope => ({
  header: { event_id: ID, sent_at: '2026-12-17T04:00:00.123Z', dsn: 'https://secret@ingest.example/1' },
  items: [{ header: { type: 'event', length: 10 }, payload: { event_id: ID, ...payload } }],
});
const only = (envelope: Envelope) => sanitizeEnvelope(envelope)!.items[0].payload as Record<string, any>;

describe('sanitizeEnvelope', () => {
  it('replaces a free sentence with the fallback message everywhere, the exception value included', () => {
    const out = only(
      event({
        message: 'Could not open /home/grace/secret.txt',
        logentry: { message: 'Could not open /home/grace/secret.txt' },
        exception: { values: [{ type: 'TypeError', value: 'grace@example.com is not defined', mechanism: { handled: false, type: 'onerror' } }] },
      }),
    );
    expect(out.message).toBe(FALLBACK_MESSAGE);
    expect(out.logentry).toEqual({ message: FALLBACK_MESSAGE });
    expect(out.exception.values).toEqual([{ type: 'TypeError', value: FALLBACK_MESSAGE, mechanism: { type: 'generic', handled: false } }]);
    expect(JSON.stringify(out)).not.toContain('grace');
  });

  it.each([
    ['a listed message', { message: 'login_poll.invoke_failed' }, 'login_poll.invoke_failed'],
    ['the failure kind tag', { message: 'free text', tags: { 'ux.failure_kind': 'check_session' } }, 'check_session'],
    ['the command tag', { tags: { command: 'get_auth_state' } }, 'get_auth_state'],
  ])('takes the message from %s', (_what, payload, message) => {
    expect(only(event(payload)).message).toBe(message);
  });

  it('keeps only identifier-shaped ids and timestamps in the header', () => {
    const clean = sanitizeEnvelope({ ...event({}), header: { event_id: 'not-an-id', sent_at: 'yesterday', dsn: 'x' } })!;
    expect(clean.header).toEqual({});
    expect(sanitizeEnvelope(event({}))!.header).toEqual({ event_id: ID, sent_at: '2026-12-17T04:00:00.123Z' });
  });

  it('drops sessions, attachments and client reports; an envelope of nothing else yields nothing', () => {
    const envelope: Envelope = {
      header: { event_id: ID },
      items: [
        { header: { type: 'session' }, payload: { sid: 'x', status: 'ok' } },
        { header: { type: 'attachment' }, payload: 'bytes' },
        { header: { type: 'client_report' }, payload: {} },
      ],
    };
    expect(sanitizeEnvelope(envelope)).toBeNull();
  });

  it.each([
    ['ends before it starts', { start_timestamp: 200, timestamp: 100 }, false],
    ['has no numeric start', { start_timestamp: '1970-01-01T00:01:40Z', timestamp: 200 }, false],
    ['ends beyond the last representable time', { start_timestamp: 0, timestamp: 9e12 }, false],
    ['is sound', { start_timestamp: 100, timestamp: 200 }, true],
  ])('a transaction that %s is kept: %s', (_what, times, kept) => {
    const envelope: Envelope = {
      header: {},
      items: [
        {
          header: { type: 'transaction' },
          payload: {
            type: 'transaction',
            transaction: 'pageload',
            ...times,
            contexts: { trace: { trace_id: ID, span_id: '0123456789abcdef', op: 'pageload', status: 'ok' } },
            spans: [
              { span_id: 'aaaaaaaaaaaaaaaa', start_timestamp: 120, timestamp: 110, op: 'ui' },
              { span_id: 'bbbbbbbbbbbbbbbb', start_timestamp: 120, timestamp: 130, op: 'resource.script', description: '/home/grace' },
            ],
          },
        },
      ],
    };
    const clean = sanitizeEnvelope(envelope);
    expect(clean !== null).toBe(kept);
    if (!clean) return;
    const payload = clean.items[0].payload as Record<string, any>;
    expect(payload.timestamp).toBe('1970-01-01T00:03:20.000Z');
    expect(payload.spans).toEqual([
      { span_id: 'bbbbbbbbbbbbbbbb', op: REDACTED, description: REDACTED, start_timestamp: 120, timestamp: '1970-01-01T00:02:10.000Z' },
    ]);
    expect(payload.contexts.trace).toMatchObject({ type: 'trace', op: 'pageload', status: 'ok', trace_id: ID });
  });

  it('keeps page asset frames and listed sources and functions, hides every other path', () => {
    const frames = [
      { filename: 'quillory-app://localhost/assets/index-C_dDWlOT.js', lineno: 3, colno: 9, in_app: true, function: 'applyAuthStateUpdate' },
      { filename: '/home/grace/project/evil.js', lineno: 1, function: 'stealSecrets' },
      { filename: 'https://quillory.localhost/src/stores/auth/refresh.ts', function: 'Object::refresh' },
    ];
    const out = only(event({ exception: { values: [{ type: 'Error', stacktrace: { frames } }] } }));
    expect(out.exception.values[0].stacktrace.frames).toEqual([
      { filename: 'app:///assets/index-C_dDWlOT.js', abs_path: 'app:///assets/index-C_dDWlOT.js', lineno: 3, colno: 9, in_app: true, function: 'applyAuthStateUpdate' },
      { filename: '<application>', lineno: 1 },
      { filename: 'refresh.ts', function: 'refresh' },
    ]);
  });
});

describe('the data, URL and breadcrumb rules', () => {
  it.each([
    ['audio.rms above its range', { 'audio.rms': 1.5 }, {}],
    ['audio.rms inside its range', { 'audio.rms': 0.5 }, { 'audio.rms': 0.5 }],
    ['an enumeration value', { 'empty.kind': 'quiet_audio' }, { 'empty.kind': 'quiet_audio' }],
    ['an unlisted enumeration value', { 'empty.kind': 'loud' }, {}],
    ['app.version of the product', { 'app.version': 'quillory@4.1.21' }, { 'app.version': 'quillory@4.1.21' }],
    ['app.version with words', { 'app.version': '4.1.21 beta' }, { 'app.version': REDACTED }],
    ['an unlisted key', { email: 'grace@example.com' }, {}],
    ['an object under a listed key', { reason: { deep: 1 } }, {}],
    ['a free text under a listed key', { reason: 'my password is hunter2' }, { reason: REDACTED }],
  ])('%s', (_what, data, kept) => {
    expect(dataRule(data)).toEqual(kept);
  });

  it.each([
    ['https://api.quillory.tandrel.com/v1/me?token=x', 'https://api.quillory.tandrel.com'],
    ['http://127.0.0.1:8080/callback?code=1', 'http://127.0.0.1:8080'],
    ['https://example.com/leak', REDACTED],
    ['file:///home/grace', REDACTED],
    ['not a url', REDACTED],
  ])('urlRule(%s)', (url, out) => expect(urlRule(url)).toBe(out));

  it.each([
    ['ipc://localhost/get_settings'],
    ['http://ipc.localhost/get_settings'],
    ['https://ipc.localhost/get_settings'],
  ])('drops the shell command traffic %s', (url) => {
    expect(breadcrumbRule({ category: 'fetch', data: { url } })).toBeNull();
  });
});

describe('the relay', () => {
  let native: FakeNative;
  beforeEach(() => {
    native = installFakeNative();
    resetRelay();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => {
    native.uninstall();
    vi.restoreAllMocks();
  });

  it('sends the filtered envelope in its wire form and always answers 200', async () => {
    native.on('plugin:crash-relay|envelope', null);
    await expect(filteredRelayTransport.send(event({ message: 'secret' }))).resolves.toEqual({ statusCode: 200 });
    const [{ envelope }] = native.callsOf('plugin:crash-relay|envelope') as { envelope: string }[];
    const lines = envelope.trimEnd().split('\n').map((line) => JSON.parse(line));
    expect(lines[0]).toEqual({ event_id: ID, sent_at: '2026-12-17T04:00:00.123Z' });
    expect(lines[1]).toEqual({ type: 'event' });
    expect(lines[2].message).toBe(FALLBACK_MESSAGE);
  });

  it('after one failed call, drops every later report without calling again', async () => {
    native.fail('plugin:crash-relay|breadcrumb', 'relay gone');
    native.on('plugin:crash-relay|envelope', null);
    await relayBreadcrumb({ category: 'ui', message: 'x' });
    expect(relayDisabled()).toBe(true);
    await filteredRelayTransport.send(event({}));
    await relayBreadcrumb({ category: 'ui' });
    expect(native.calls.filter((c) => c.cmd.startsWith('plugin:crash-relay'))).toHaveLength(1);
  });

  it.each([
    ['main', 'info', false],
    ['main', 'warning', true],
    ['dashboard', 'info', true],
  ] as const)('in the %s window a console breadcrumb of level %s is relayed: %s', async (windowClass, level, relayed) => {
    native.on('plugin:crash-relay|breadcrumb', null);
    const hook = relayBreadcrumbHook(windowClass);
    expect(hook({ category: 'console', level, message: 'free text', timestamp: 1 })).toBeNull();
    await flush();
    expect(native.callsOf('plugin:crash-relay|breadcrumb')).toEqual(
      relayed ? [{ breadcrumb: { timestamp: 1, category: 'console', level, message: REDACTED } }] : [],
    );
  });

  it('a captured error leaves with its frames, its type and no text of its own', async () => {
    native.on('plugin:crash-relay|envelope', null);
    const client = new Client({
      dsn: 'https://public@127.0.0.1/0',
      release: 'quillory@4.1.21',
      environment: 'production',
      sampleRate: 1,
      tracesSampleRate: 0,
      tracing: false,
      transport: filteredRelayTransport,
      beforeBreadcrumb: () => null,
    });
    client.getScope().setTag('window.label', 'dashboard');
    const error = new TypeError('Cannot read the note of grace@example.com');
    error.stack = 'TypeError: Cannot read\n    at applyAuthStateUpdate (quillory-app://localhost/assets/index-AbC_1.js:1:200)\n    at /home/grace/x.js:2:3';
    client.captureException(error);
    await flush();
    const [{ envelope }] = native.callsOf('plugin:crash-relay|envelope') as { envelope: string }[];
    const payload = JSON.parse(envelope.trimEnd().split('\n')[2]);
    expect(payload).toMatchObject({ platform: 'javascript', level: 'error', release: 'quillory@4.1.21', environment: 'production', tags: { 'window.label': 'dashboard' } });
    expect(payload.exception.values[0]).toMatchObject({ type: 'TypeError', value: FALLBACK_MESSAGE });
    expect(payload.exception.values[0].stacktrace.frames).toEqual([
      { filename: '<application>', lineno: 2, colno: 3, in_app: false },
      { filename: 'app:///assets/index-AbC_1.js', abs_path: 'app:///assets/index-AbC_1.js', lineno: 1, colno: 200, in_app: true, function: 'applyAuthStateUpdate' },
    ]);
    // The user's name has letters no hexadecimal id holds, so the envelope's
    // random event id can never look like it leaked.
    expect(envelope).not.toContain('grace');
  });
});

describe('parseStack', () => {
  it('reads Chromium and WebKit stacks, outermost call first', () => {
    expect(parseStack('Error: x\n    at inner (app:///assets/a.js:1:2)\n    at app:///assets/b.js:3:4')).toEqual([
      { filename: 'app:///assets/b.js', abs_path: 'app:///assets/b.js', lineno: 3, colno: 4, in_app: true },
      { filename: 'app:///assets/a.js', abs_path: 'app:///assets/a.js', lineno: 1, colno: 2, in_app: true, function: 'inner' },
    ]);
    expect(parseStack('inner@quillory-app://localhost/assets/a.js:5:6\n@quillory-app://localhost/assets/a.js:7:8')).toEqual([
      { filename: 'quillory-app://localhost/assets/a.js', abs_path: 'quillory-app://localhost/assets/a.js', lineno: 7, colno: 8, in_app: true },
      { filename: 'quillory-app://localhost/assets/a.js', abs_path: 'quillory-app://localhost/assets/a.js', lineno: 5, colno: 6, in_app: true, function: 'inner' },
    ]);
  });
});
