/** The pill's mark and the placeholder pill, loaded with the entry so the pill window shows at once. */
import { useMemo, useRef } from 'react';
import { showDashboard } from '../native/app';
import { cn } from '../ui/cn';
import { LogoImage } from '../ui/LogoImage';
import { PillActivationGuard } from './pillActivationGuard';
import type { RecordingSnapshot } from './recordingController';
import { useWidgetGeometry, useWidgetHitRegions, useWidgetInteraction } from './widgetHooks';

function Ring() {
  return <span className="widget-ring" aria-hidden />;
}

export function Mark({ ring, settle }: { ring: boolean; settle?: boolean }) {
  return (
    <span className={cn('relative flex size-6 shrink-0 items-center justify-center', settle && 'animate-[surface-in_160ms_ease-out]')}>
      <LogoImage size={20} />
      {ring && <Ring />}
    </span>
  );
}

/** The placeholder pill shown while the transcription state is unknown or setup is not complete. */
export function InitialWidget({ checkingModel }: { checkingModel: boolean }) {
  const contentRef = useRef<HTMLDivElement>(null);
  const pillRef = useRef<HTMLDivElement>(null);
  const guardRef = useRef(new PillActivationGuard());
  const lockedRef = useRef(false);
  const idle = useMemo(() => ({ getSnapshot: () => ({ state: 'idle', recordingMode: 'none', deliveredTakes: 0 }) as RecordingSnapshot }), []);
  useWidgetGeometry({ contentRef, pillRef, isLocked: true });
  useWidgetHitRegions(contentRef);
  const handlers = useWidgetInteraction({ pillActivationGuardRef: guardRef, widgetLockedRef: lockedRef, controller: idle, toggleRecording: () => undefined });
  return (
    <main className="fixed inset-x-0 bottom-0 flex justify-center pb-2.5">
      <h1 className="sr-only">Quillory</h1>
      <div ref={contentRef} className="flex flex-col items-center gap-1.5">
        <div
          ref={pillRef}
          className="widget-pill widget-pill-inactive"
          data-widget-surface="true"
          data-pill="initial"
          onClick={handlers.handleClick}
          onPointerDown={handlers.handlePointerDown}
          onPointerMove={(e) => void handlers.handlePointerMove(e)}
          onPointerUp={handlers.handlePointerUp}
          onPointerLeave={handlers.handlePointerLeave}
          onPointerCancel={handlers.handlePointerCancel}
          onContextMenu={(event) => {
            event.preventDefault();
            if (!guardRef.current.shouldSuppressActivation()) void showDashboard().catch((e) => console.error('show_dashboard failed:', e));
          }}
        >
          <span className="widget-pill-content flex">
            <Mark ring={checkingModel} />
          </span>
        </div>
      </div>
    </main>
  );
}

