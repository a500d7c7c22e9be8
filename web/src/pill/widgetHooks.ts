/** The pill window's sizing, pointer regions and click-or-drag handling, as view hooks. */
import { useEffect, useLayoutEffect, useMemo, useRef, type MutableRefObject, type PointerEvent, type MouseEvent, type RefObject } from 'react';
import { widgetCommands } from '../native/widget';
import { getCurrentWindow } from '../native/shell';
import { breadcrumb, captureException, captureMessage } from '../observability/reporting';
import type { PillActivationGuard } from './pillActivationGuard';
import type { RecordingController } from './recordingController';
import {
  canStartPillPointer,
  containsWidgetPoint,
  elementHitRegion,
  measureWidgetStack,
  widgetRegionReport,
  WidgetResizeScheduler,
  type SizeRequest,
} from './widgetGeometry';

export const DRAG_WATCHDOG_MS = 4000;

export function useWidgetGeometry({ contentRef, pillRef, isLocked }: { contentRef: RefObject<HTMLElement | null>; pillRef: RefObject<HTMLElement | null>; isLocked: boolean }) {
  useLayoutEffect(() => {
    const observed = contentRef.current ?? pillRef.current;
    if (!observed) return;
    let torn = false;
    let reported = false;
    const scheduler = new WidgetResizeScheduler({
      measure: () => measureWidgetStack(contentRef.current, pillRef.current),
      resize: async (size: SizeRequest) => {
        observed.setAttribute('data-widget-sizing', 'true');
        try {
          await widgetCommands.resizeToContent(size.width, size.height, size.bottomInset);
        } finally {
          if (!torn) observed.removeAttribute('data-widget-sizing');
        }
      },
      onError: (error) => {
        console.error('Failed to sync widget window size:', error);
        if (!reported) {
          reported = true;
          captureException(error, { category: 'ui', tags: { 'ui.failure_source': 'resize_widget_to_content' } });
        }
      },
    });
    const observer = new ResizeObserver(() => void scheduler.request());
    observer.observe(observed);
    void scheduler.request();
    return () => {
      torn = true;
      observer.disconnect();
      scheduler.dispose();
    };
  }, [contentRef, pillRef, isLocked]);
}

const MARKS = ['data-widget-surface', 'data-widget-hover', 'data-widget-pointer', 'data-widget-quick-action'];

export function useWidgetHitRegions(contentRef: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const content = contentRef.current;
    if (!content) return;
    let frame = 0;
    let last: string | null = null;
    const measure = () => {
      frame = 0;
      const report = widgetRegionReport(content);
      const text = JSON.stringify(report);
      if (text === last) return;
      last = text;
      widgetCommands.setCursorZones(report).catch((error) => {
        last = null;
        console.error('Failed to update widget hit regions:', error);
      });
    };
    const trigger = () => {
      if (frame) cancelAnimationFrame(frame);
      frame = requestAnimationFrame(measure);
    };
    const resize = new ResizeObserver(trigger);
    resize.observe(content);
    const mutation = new MutationObserver(trigger);
    mutation.observe(content, { childList: true, subtree: true, attributes: true, attributeFilter: MARKS });
    window.addEventListener('resize', trigger);
    content.addEventListener('transitionend', trigger);
    trigger();
    return () => {
      if (frame) cancelAnimationFrame(frame);
      resize.disconnect();
      mutation.disconnect();
      window.removeEventListener('resize', trigger);
      content.removeEventListener('transitionend', trigger);
      widgetCommands.setCursorZones({ zones: [] }).catch((error) => console.error('Failed to clear widget hit regions:', error));
    };
  }, [contentRef]);
}

function release(event: PointerEvent<HTMLElement>) {
  try {
    if (event.currentTarget.hasPointerCapture(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
  } catch {
    // A capture that cannot be released is gone already.
  }
}

export function useWidgetInteraction({
  pillActivationGuardRef,
  widgetLockedRef,
  controller,
  toggleRecording,
}: {
  pillActivationGuardRef: MutableRefObject<PillActivationGuard>;
  widgetLockedRef: MutableRefObject<boolean>;
  controller: Pick<RecordingController, 'getSnapshot'>;
  toggleRecording: () => void;
}) {
  const toggle = useRef(toggleRecording);
  toggle.current = toggleRecording;

  useEffect(() => {
    const cancel = () => pillActivationGuardRef.current.cancelActiveDrag();
    window.addEventListener('pointercancel', cancel);
    window.addEventListener('blur', cancel);
    return () => {
      window.removeEventListener('pointercancel', cancel);
      window.removeEventListener('blur', cancel);
    };
  }, [pillActivationGuardRef]);

  return useMemo(() => {
    const guard = () => pillActivationGuardRef.current;
    return {
      handleClick(event: MouseEvent<HTMLElement>) {
        const target = event.target as Element | null;
        if (event.detail !== 0) {
          if (!containsWidgetPoint(elementHitRegion(event.currentTarget), event.clientX, event.clientY)) return;
          if (target?.closest('button') && target.closest('button') !== event.currentTarget) return;
        }
        if (guard().shouldSuppressActivation()) {
          event.preventDefault();
          event.stopPropagation();
          console.info('[Click] Ignored - drag in progress or too close to drag end');
          return;
        }
        const { state, recordingMode } = controller.getSnapshot();
        breadcrumb('ui.click', 'widget.pill.click -> toggleRecording', { state, recordingMode });
        toggle.current();
      },
      handlePointerDown(event: PointerEvent<HTMLElement>) {
        if (event.button !== 0) return;
        if (!canStartPillPointer(event.currentTarget, event.target, event.clientX, event.clientY)) return;
        guard().beginPointer({ x: event.clientX, y: event.clientY });
        try {
          event.currentTarget.setPointerCapture(event.pointerId);
        } catch {
          // Without capture the press still works inside the pill.
        }
      },
      async handlePointerMove(event: PointerEvent<HTMLElement>) {
        if ((event.buttons & 1) === 0) return;
        if (!containsWidgetPoint(elementHitRegion(event.currentTarget), event.clientX, event.clientY)) {
          guard().cancelActiveDrag();
          release(event);
          return;
        }
        if (!guard().shouldStartDrag({ x: event.clientX, y: event.clientY })) return;
        if (widgetLockedRef.current) {
          guard().cancelActiveDrag();
          release(event);
          return;
        }
        event.preventDefault();
        release(event);
        const watchdog = setTimeout(() => {
          if (!guard().isDragging()) return;
          captureMessage('widget.drag_state_stuck', {
            category: 'ui',
            level: 'warning',
            tags: { 'platform.is_windows': 'false' },
            extras: { stuckMs: DRAG_WATCHDOG_MS },
          });
          guard().cancelActiveDrag();
          void widgetCommands.setDragging(false).catch(() => undefined);
        }, DRAG_WATCHDOG_MS);
        try {
          let dragged = false;
          try {
            await widgetCommands.setDragging(true);
            await getCurrentWindow().startDragging();
            dragged = true;
          } catch (error) {
            console.error('Failed to start dragging:', error);
            captureException(error, { category: 'ui', tags: { 'ui.failure_source': 'startDragging' } });
          }
          if (dragged) {
            try {
              await widgetCommands.savePosition();
            } catch (error) {
              console.error('Failed to save widget position:', error);
              captureException(error, { category: 'ui', tags: { 'ui.failure_source': 'save_widget_position' } });
            }
          }
        } finally {
          clearTimeout(watchdog);
          guard().finishNativeDrag();
          void widgetCommands.setDragging(false).catch(() => undefined);
        }
      },
      handlePointerUp(event: PointerEvent<HTMLElement>) {
        release(event);
        guard().endPointer();
      },
      handlePointerLeave(event: PointerEvent<HTMLElement>) {
        if ((event.buttons & 1) !== 0) {
          let captured = false;
          try {
            captured = event.currentTarget.hasPointerCapture(event.pointerId);
          } catch {
            captured = false;
          }
          if (captured) guard().markDragIntent();
          else guard().endPointer({ pointerLeave: true });
          return;
        }
        release(event);
        guard().endPointer({ pointerLeave: true });
      },
      handlePointerCancel(event: PointerEvent<HTMLElement>) {
        release(event);
        guard().cancelActiveDrag();
      },
    };
  }, [pillActivationGuardRef, widgetLockedRef, controller]);
}
