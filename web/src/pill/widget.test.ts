import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush } from '../testing/fakeNative';
import type { Notification } from '../stores/notifications';
import { PillActivationGuard } from './pillActivationGuard';
import { containsWidgetPoint, measureWidgetStack, WidgetResizeScheduler, type SizeRequest } from './widgetGeometry';
import { createErrorNotifier, emptyStreakMessage, handleNoticeEvent, NOTICE_RULES, presentWidgetNotifications } from './widgetNotifications';
import { notificationStore } from '../stores/notifications';

describe('PillActivationGuard', () => {
  let now = 0;
  const guard = () => new PillActivationGuard({ now: () => now });
  beforeEach(() => (now = 10_000));

  it.each([
    [3, false],
    [4, true],
  ])('a press moving %s px starts a drag: %s', (distance, drags) => {
    const g = guard();
    g.beginPointer({ x: 10, y: 10 });
    expect(g.shouldStartDrag({ x: 10 + distance, y: 10 })).toBe(drags);
    g.endPointer();
    expect(g.shouldSuppressActivation()).toBe(drags);
  });

  it('after a drag swallows the next activation however late, and every one within 1 s', () => {
    const g = guard();
    g.beginPointer({ x: 0, y: 0 });
    g.shouldStartDrag({ x: 3, y: 3 });
    g.finishNativeDrag();
    now += 500;
    expect(g.shouldSuppressActivation()).toBe(true);
    now += 400;
    expect(g.shouldSuppressActivation()).toBe(true);
    now += 200;
    expect(g.shouldSuppressActivation()).toBe(false);

    const late = guard();
    late.beginPointer({ x: 0, y: 0 });
    late.shouldStartDrag({ x: 9, y: 0 });
    late.finishNativeDrag();
    now += 60_000;
    expect(late.shouldSuppressActivation()).toBe(true);
    expect(late.shouldSuppressActivation()).toBe(false);
  });

  it('a pointer that leaves while pressed counts as a drag intent', () => {
    const g = guard();
    g.beginPointer({ x: 0, y: 0 });
    g.endPointer({ pointerLeave: true });
    expect(g.dragStart).toBeNull();
    expect(g.shouldSuppressActivation()).toBe(true);
  });
});

describe('containsWidgetPoint', () => {
  const capsule = { x: 0, y: 0, width: 100, height: 28, radius: 14 };
  it.each([
    ['the centre', 50, 14, true],
    ['the transparent top-left corner', 1, 1, false],
    ['the edge of the rounded end', 0.5, 14, true],
    ['just past the right edge', 100, 14, false],
    ['inside the corner curve', 4, 4, false],
    ['on the flat top', 50, 0, true],
  ])('%s (%s, %s): %s', (_what, x, y, inside) => {
    expect(containsWidgetPoint(capsule, x, y)).toBe(inside);
  });
  it('bounds the radius by half the smaller side', () => {
    expect(containsWidgetPoint({ x: 0, y: 0, width: 10, height: 10, radius: 50 }, 1, 1)).toBe(false);
    expect(containsWidgetPoint({ x: 0, y: 0, width: 10, height: 10, radius: 0 }, 0, 0)).toBe(true);
  });
});

describe('measureWidgetStack', () => {
  const element = (width: number, height: number, bottom: number) =>
    ({ offsetWidth: width, offsetHeight: height, getBoundingClientRect: () => ({ bottom }) }) as unknown as HTMLElement;

  it.each([
    ['content and pill', element(304, 120, 200), element(80, 28, 166), { width: 324, height: 140, bottomInset: 34 }],
    ['the pill alone', null, element(28, 28, 50), { width: 48, height: 48, bottomInset: 0 }],
    ['a pill below its content box', element(80, 28, 100), element(80, 28, 110), { width: 100, height: 48, bottomInset: 0 }],
    ['nothing', null, null, null],
  ])('%s', (_what, content, pill, size) => {
    expect(measureWidgetStack(content, pill)).toEqual(size);
  });
});

describe('WidgetResizeScheduler', () => {
  it('folds ten changes during one slow resize into one more resize, measured after the first completes', async () => {
    let height = 100;
    const sent: SizeRequest[] = [];
    const answers: (() => void)[] = [];
    const scheduler = new WidgetResizeScheduler({
      measure: () => ({ width: 50, height, bottomInset: 0 }),
      resize: (size) => {
        sent.push(size);
        return new Promise<void>((resolve) => answers.push(resolve));
      },
      onError: () => undefined,
    });
    const first = scheduler.request();
    for (let i = 0; i < 10; i++) {
      height += 1;
      expect(scheduler.request()).toBe(first);
    }
    await flush();
    expect(sent).toHaveLength(1);
    answers[0]();
    await flush();
    expect(sent.map((s) => s.height)).toEqual([100, 110]);
    answers[1]();
    await first;
    expect(sent).toHaveLength(2);
  });

  it('goes on after a failed resize and stops once disposed', async () => {
    const errors: unknown[] = [];
    let calls = 0;
    const scheduler = new WidgetResizeScheduler({
      measure: () => ({ width: 1, height: 1, bottomInset: 0 }),
      resize: async () => {
        calls++;
        throw new Error('no window');
      },
      onError: (e) => errors.push(e),
    });
    await scheduler.request();
    await scheduler.request();
    expect(errors).toHaveLength(2);
    scheduler.dispose();
    await scheduler.request();
    expect(calls).toBe(2);
  });
});

describe('presentWidgetNotifications', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    for (const n of notificationStore.getSnapshot()) notificationStore.removeNotification(n.id);
    vi.useRealTimers();
  });

  function presenter() {
    const shown: (string | null)[] = [];
    const p = presentWidgetNotifications(notificationStore, (n: Notification | null) => shown.push(n?.message ?? null));
    return { p, shown };
  }

  it('keeps an error over a following info, and lets a second error replace the first', () => {
    const { p, shown } = presenter();
    notificationStore.addNotification('error', 'E1', 0);
    notificationStore.addNotification('info', 'I1', 5000);
    notificationStore.addNotification('error', 'E2', 0);
    expect(shown).toEqual(['E1', 'E2']);
    vi.advanceTimersByTime(60_000);
    expect(shown.at(-1)).toBe('E2');
    p.dismiss();
    expect(shown.at(-1)).toBeNull();
    expect(notificationStore.getSnapshot().map((n) => n.message)).toEqual(['E1']);
    p.dispose();
  });

  it.each([
    [2000, 3000],
    [15000, 10000],
    [0, 8000],
  ])('an info of %s ms is presented for %s ms', (duration, lasting) => {
    const { p, shown } = presenter();
    notificationStore.addNotification('info', 'note', duration);
    vi.advanceTimersByTime(lasting - 1);
    expect(shown).toEqual(['note']);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual(['note', null]);
    p.dispose();
  });
});

describe('notice events', () => {
  afterEach(() => {
    for (const n of notificationStore.getSnapshot()) notificationStore.removeNotification(n.id);
  });
  const rule = (event: string) => NOTICE_RULES.find((r) => r.event === event)!;

  it.each([
    ['injection-notice', undefined, 'info', 7000, 'Copied to clipboard — press Ctrl+V to paste'],
    ['injection-notice', { kind: 'accessibility_permission_required', message: 'Allow access' }, 'warning', 12000, 'Allow access'],
    ['recording-busy', '', 'info', 4000, 'Your last dictation is still finishing. Try again in a moment.'],
    ['mic-no-samples', null, 'error', 15000, 'No audio reached Quillory from your microphone. Check mic privacy settings.'],
    ['audio-device-died', { message: 'USB mic gone' }, 'error', 12000, 'USB mic gone'],
  ])('%s with %j', (event, payload, type, duration, message) => {
    handleNoticeEvent(rule(event), payload);
    expect(notificationStore.getSnapshot().at(-1)).toMatchObject({ type, duration, message });
  });

  it.each([
    [{ kind: 'clipped_audio', boosted: true }, 'Your microphone input is distorted — lower Mic boost in Settings'],
    [{ kind: 'quiet_audio', mode: 'local' }, 'Your microphone sounds very quiet — check the input device or Mic boost in Settings'],
    [{ mode: 'local', model: 'parakeet-unified-en' }, 'No speech detected — for non-English, switch to Cloud mode or a multilingual model in Settings'],
    [{ mode: 'local', model: 'parakeet-v3' }, 'Transcriptions keep coming back empty — try Cloud mode or another model in Settings'],
    [{ mode: 'cloud' }, 'Transcriptions keep coming back empty — check your mic level and language in Settings'],
    [{}, 'Transcriptions keep coming back empty — check your microphone'],
  ])('emptyStreakMessage(%j)', (payload, text) => {
    expect(emptyStreakMessage(payload)).toBe(text);
  });

  it('the error notifier drops the same text within 1500 ms', () => {
    let now = 0;
    const added: string[] = [];
    const show = createErrorNotifier((_type, message) => (added.push(message), 'id'), () => now);
    show('Microphone unavailable');
    now = 1499;
    show('Microphone unavailable');
    now = 1500;
    show('Microphone unavailable');
    show('Other');
    expect(added).toEqual(['Microphone unavailable', 'Microphone unavailable', 'Other']);
  });
});
