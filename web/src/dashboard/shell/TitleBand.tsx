/** The dashboard's own title bar: it drags the window, and holds the sidebar toggle and the window buttons. */
import { Minus, PanelLeft, Square, X } from 'lucide-react';
import type { MouseEvent, ReactNode } from 'react';
import { getCurrentWindow } from '../../native/shell';
import { cn } from '../../ui/cn';
import { LogoImage } from '../../ui/LogoImage';
import { WINDOW_BAND_CLASSES } from '../../ui/windowBand';

// Presses on controls never reach the drag region behind them.
const keepFromDragRegion = (event: MouseEvent) => event.stopPropagation();
// Like a native title bar's, the window buttons act without taking the
// focus: a dialog open meanwhile keeps it, and so does the page.
const pressWithoutFocus = (event: MouseEvent) => {
  event.stopPropagation();
  event.preventDefault();
};

function WindowButton({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onMouseDown={pressWithoutFocus}
      onClick={onClick}
      className="flex size-6 cursor-pointer items-center justify-center rounded-chip text-text-secondary hover:bg-hover-fill hover:text-text-primary [&_svg]:size-3.5"
    >
      {children}
    </button>
  );
}

const run = (what: string, action: () => Promise<void>) => () => {
  action().catch((error) => console.error(`Window ${what} failed:`, error));
};

export function TitleBand({ sidebarShown, onToggleSidebar }: { sidebarShown: boolean; onToggleSidebar: () => void }) {
  const current = getCurrentWindow();
  return (
    <header
      data-window-drag-region
      data-window-band
      className={cn('flex h-(--band-height) shrink-0 items-center bg-canvas px-3.5 select-none', WINDOW_BAND_CLASSES)}
      data-testid="title-band"
    >
      <div
        data-window-drag-region
        className={cn('flex h-full shrink-0 items-center gap-2 pl-2 transition-[width] duration-(--dur-nav)', sidebarShown && 'w-(--sidebar-width)')}
      >
        <span className="pointer-events-none flex items-center gap-2">
          <LogoImage size={17} />
          <span className="text-row-title font-semibold">Quillory</span>
        </span>
        <span data-window-drag-region className="h-full flex-1" />
        <button
          type="button"
          aria-label={sidebarShown ? 'Hide sidebar' : 'Show sidebar'}
          aria-pressed={sidebarShown}
          onMouseDown={keepFromDragRegion}
          onClick={onToggleSidebar}
          className="mr-2 flex size-6 cursor-pointer items-center justify-center rounded-chip text-text-secondary hover:bg-hover-fill hover:text-text-primary [&_svg]:size-[13px]"
        >
          <PanelLeft />
        </button>
      </div>
      <div data-window-drag-region className="h-full flex-1" />
      <div className="flex items-center gap-1" onMouseDown={keepFromDragRegion} role="group" aria-label="Window">
        <WindowButton label="Minimize" onClick={run('minimise', current.minimize)}>
          <Minus />
        </WindowButton>
        <WindowButton label="Maximize" onClick={run('maximise', current.toggleMaximize)}>
          <Square />
        </WindowButton>
        <WindowButton label="Close" onClick={run('close', current.close)}>
          <X />
        </WindowButton>
      </div>
    </header>
  );
}
