/**
 * The built page in Debian's chromium with a fake bridge: an init script
 * stands in for the webview's message handler. Every command the page
 * sends is recorded and answered by the test (in Node), and the test
 * pushes events the way the shell does. No native program runs here; the
 * program's own GUI tests show the same page inside the real webview.
 */
import { createReadStream, existsSync, mkdirSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';

const MIME: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
};

export const DIST = resolve(process.env.QUILLORY_WEB_DIST ?? join(import.meta.dirname, '..', 'dist'));
export const SHOTS = resolve(process.env.QUILLORY_WEB_SHOTS ?? join(import.meta.dirname, '..', 'e2e-screenshots'));

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
  // The browser's own resolver answers no name but the loopback's: nothing
  // it does on its own (autofill, sign-in, update pings) reaches a name
  // server or a host outside the machine.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

/** Serves the built page on 127.0.0.1. */
export async function servePage(): Promise<{ url: string; close: () => Promise<void> }> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`No built page in ${DIST}: run the web build first`);
  const server: Server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(DIST, path === '/' ? 'index.html' : path);
    if (!file.startsWith(DIST) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': MIME[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(response);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address() as { port: number };
  return { url: `http://127.0.0.1:${address.port}/`, close: () => new Promise((done) => server.close(() => done())) };
}

export function launch(): Promise<Browser> {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS });
}

export type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };
export type Answer = (args: Record<string, unknown>) => unknown | Promise<unknown>;

/** A rejection as the native side sends it. */
export class Refusal {
  constructor(readonly error: unknown) {}
}

export interface FakeWindow {
  page: Page;
  calls: { cmd: string; args: Record<string, unknown> }[];
  console: string[];
  on(cmd: string, answer: Answer | unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
  emit(event: string, payload: unknown): Promise<void>;
  shot(name: string): Promise<void>;
  waitForCall(cmd: string, count?: number): Promise<Record<string, unknown>>;
  /** Resolves once every command the page sent before it has been recorded. */
  barrier(): Promise<void>;
}

const INIT_SCRIPT = (label: string) => `
  window.__QUILLORY_BRIDGE__ = { windowLabel: ${JSON.stringify(label)} };
  window.webkit = { messageHandlers: { quillory: { postMessage: (message) => window.__fakeNative(JSON.stringify(message)) } } };
`;

/** Opens the page as the window `label` with every command answered by `answers` (or refused as not built). */
export async function openWindow(
  browser: Browser,
  label: 'dashboard' | 'main',
  options: {
    storage?: Record<string, string>;
    session?: Record<string, string>;
    beforeLoad?: (page: Page) => Promise<unknown>;
    viewport?: { width: number; height: number };
    reducedMotion?: boolean;
  } = {},
): Promise<FakeWindow> {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1024, height: 700 },
    reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
  });
  const page = await context.newPage();
  const answers = new Map<string, Answer>();
  const calls: FakeWindow['calls'] = [];
  const consoleLines: string[] = [];
  let eventId = 1;
  const waiters: { cmd: string; count: number; resolve: () => void }[] = [];
  const wake = () => {
    for (const waiter of [...waiters]) {
      if (calls.filter((c) => c.cmd === waiter.cmd).length < waiter.count) continue;
      waiters.splice(waiters.indexOf(waiter), 1);
      waiter.resolve();
    }
  };
  answers.set('plugin:event|listen', () => eventId++);
  answers.set('plugin:event|unlisten', () => null);
  answers.set('plugin:crash-relay|envelope', () => null);
  answers.set('plugin:crash-relay|breadcrumb', () => null);
  page.on('console', (message) => consoleLines.push(message.text()));
  await page.exposeFunction('__fakeNative', async (text: string): Promise<Reply> => {
    const { cmd, args } = JSON.parse(text) as { cmd: string; args: Record<string, unknown> };
    calls.push({ cmd, args });
    wake();
    const answer = answers.get(cmd);
    if (!answer) return { ok: false, error: `Command ${cmd} is not available yet` };
    try {
      const value = await answer(args);
      if (value instanceof Refusal) return { ok: false, error: value.error };
      return { ok: true, value: value ?? null };
    } catch (error) {
      return { ok: false, error: String(error) };
    }
  });
  await page.addInitScript(INIT_SCRIPT(label));
  if (options.storage) {
    await page.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, options.storage);
  }
  // The intro splash plays once per session; tests that are not about it start after it.
  const session = options.session ?? { 'quillory:splash-played': '1' };
  await page.addInitScript((entries) => {
    for (const [key, value] of Object.entries(entries)) if (sessionStorage.getItem(key) === null) sessionStorage.setItem(key, value);
  }, session);
  await options.beforeLoad?.(page);
  const fake: FakeWindow = {
    page,
    calls,
    console: consoleLines,
    on(cmd, answer) {
      answers.set(cmd, typeof answer === 'function' ? (answer as Answer) : () => answer);
    },
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit: (event, payload) =>
      page.evaluate(([e, p]) => window.__QUILLORY_BRIDGE__!.dispatchEvent!({ event: e as string, payload: p }), [event, payload]),
    async shot(name) {
      mkdirSync(SHOTS, { recursive: true });
      // A picture of the screen as it settles, not half-way through its entrance.
      await page.evaluate(() =>
        Promise.all(
          document
            .getAnimations()
            .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
            .map((a) => a.finished.catch(() => undefined)),
        ),
      );
      await page.screenshot({ path: join(SHOTS, `${name}.png`) });
    },
    async barrier() {
      const count = fake.callsOf('test_barrier').length + 1;
      await page.evaluate(() => void window.webkit!.messageHandlers!.quillory!.postMessage({ cmd: 'test_barrier', args: {} }));
      await fake.waitForCall('test_barrier', count);
    },
    async waitForCall(cmd, count = 1) {
      if (fake.callsOf(cmd).length < count) {
        let timer: ReturnType<typeof setTimeout> | undefined;
        await Promise.race([
          new Promise<void>((resolve) => waiters.push({ cmd, count, resolve })),
          new Promise<never>((_, reject) => {
            timer = setTimeout(
              () => reject(new Error(`the page never called ${cmd} (${count} times); it called ${calls.map((c) => c.cmd).join(', ')}`)),
              15_000,
            );
          }),
        ]).finally(() => clearTimeout(timer));
      }
      return fake.callsOf(cmd)[count - 1];
    },
  };
  return fake;
}

export async function load(window: FakeWindow, baseUrl: string): Promise<void> {
  await window.page.goto(`${baseUrl}index.html`);
}

/**
 * Stops the page's clock a moment from now; time then moves only by runFor. The moment leaves
 * room for a loaded machine: the clock runs on between reading it and pausing it, and a pause
 * in its past is refused. The page's clock must have been installed before it loaded.
 */
export async function pauseClock(window: FakeWindow): Promise<void> {
  const now = await window.page.evaluate(() => Date.now());
  await window.page.clock.pauseAt(now + 1000);
}
