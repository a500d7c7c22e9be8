/**
 * The pill window's size and shape: the page measures its content, keeps
 * the window fitted to it, and tells the native side which rounded regions
 * take the pointer so the rest of the window lets it through.
 */

export const WINDOW_PADDING_PX = 20;

export interface SizeRequest {
  width: number;
  height: number;
  bottomInset: number;
}

export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

/** Layout size (transforms do not count) and bottom edge of an element. */
function box(element: HTMLElement) {
  const rect = element.getBoundingClientRect();
  return { width: element.offsetWidth, height: element.offsetHeight, bottom: rect.bottom };
}

export function measureWidgetStack(content: HTMLElement | null, pill: HTMLElement | null): SizeRequest | null {
  const fitted = content ?? pill;
  if (!fitted) return null;
  const size = box(fitted);
  const bottomInset = content && pill ? Math.max(0, box(content).bottom - box(pill).bottom) : 0;
  return {
    width: Math.max(1, size.width + WINDOW_PADDING_PX),
    height: Math.max(1, size.height + WINDOW_PADDING_PX),
    bottomInset,
  };
}

export interface ResizeSchedulerDeps {
  measure: () => SizeRequest | null;
  resize: (request: SizeRequest) => Promise<unknown>;
  onError: (error: unknown) => void;
}

/** At most one resize in flight; any number of requests during it make exactly one more pass. */
export class WidgetResizeScheduler {
  private pending = false;
  private disposed = false;
  private pass: Promise<void> | null = null;

  constructor(private readonly deps: ResizeSchedulerDeps) {}

  request(): Promise<void> {
    if (this.disposed) return Promise.resolve();
    this.pending = true;
    if (this.pass) return this.pass;
    const pass = (async () => {
      while (this.pending && !this.disposed) {
        this.pending = false;
        const size = this.deps.measure();
        if (size === null) continue;
        try {
          await this.deps.resize(size);
        } catch (error) {
          this.deps.onError(error);
        }
      }
    })();
    this.pass = pass;
    void pass.finally(() => {
      if (this.pass === pass) this.pass = null;
    });
    return pass;
  }

  dispose(): void {
    this.disposed = true;
    this.pending = false;
  }
}

export function elementHitRegion(element: Element): Region {
  const rect = element.getBoundingClientRect();
  let radius = 0;
  try {
    radius = parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0;
  } catch {
    radius = 0;
  }
  radius = Math.max(0, Math.min(radius, rect.width / 2, rect.height / 2));
  return { x: rect.left, y: rect.top, width: rect.width, height: rect.height, radius };
}

/** Whether (x, y) lies inside the region's rounded shape: a capsule's transparent corners are outside. */
export function containsWidgetPoint(region: Region, x: number, y: number): boolean {
  if (x < region.x || y < region.y || x >= region.x + region.width || y >= region.y + region.height) return false;
  const r = Math.min(region.radius, region.width / 2, region.height / 2);
  const cx = Math.min(Math.max(x, region.x + r), region.x + region.width - r);
  const cy = Math.min(Math.max(y, region.y + r), region.y + region.height - r);
  return Math.hypot(x - cx, y - cy) <= r;
}

const NOT_DRAGGABLE = 'button, a, input, textarea, [role="button"]';

export function canStartPillPointer(element: Element, target: EventTarget | null, x: number, y: number): boolean {
  if (!(target instanceof Element) || target.closest(NOT_DRAGGABLE)) return false;
  return containsWidgetPoint(elementHitRegion(element), x, y);
}

export interface RegionReport {
  zones: Region[];
  hoverZones: Region[];
  inputZones: Region[];
}

export function widgetRegionReport(content: Element): RegionReport {
  const regions = (selector: string) =>
    [...content.querySelectorAll(selector)].map(elementHitRegion).filter((r) => r.width > 0 && r.height > 0);
  return {
    zones: [...regions('[data-widget-quick-action="true"]'), ...regions('[data-widget-pointer="true"]')],
    hoverZones: regions('[data-widget-hover="true"]'),
    inputZones: regions('[data-widget-surface="true"]'),
  };
}
