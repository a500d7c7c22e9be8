/**
 * Tells a click from a drag on the pill: a press that moves the drag
 * threshold or more becomes a native window drag, and the first activation
 * after a drag (and every one within the suppression time) is swallowed.
 */
export interface Point {
  x: number;
  y: number;
}

export interface PillActivationGuardOptions {
  dragThresholdPx?: number;
  suppressionMs?: number;
  now?: () => number;
}

export class PillActivationGuard {
  dragStart: Point | null = null;
  dragging = false;
  suppressNextActivation = false;
  suppressActivationUntil = 0;
  readonly dragThresholdPx: number;
  readonly suppressionMs: number;
  private readonly now: () => number;

  constructor(options: PillActivationGuardOptions = {}) {
    this.dragThresholdPx = options.dragThresholdPx ?? 4;
    this.suppressionMs = options.suppressionMs ?? 1000;
    this.now = options.now ?? Date.now;
  }

  beginPointer(point: Point): void {
    this.dragStart = point;
    this.dragging = false;
  }

  shouldStartDrag(point: Point): boolean {
    if (!this.dragStart || this.dragging) return false;
    if (Math.hypot(point.x - this.dragStart.x, point.y - this.dragStart.y) < this.dragThresholdPx) return false;
    this.dragging = true;
    this.armActivationSuppression();
    return true;
  }

  finishNativeDrag(): void {
    if (this.dragging || this.suppressNextActivation) this.armActivationSuppression();
    this.dragStart = null;
    this.dragging = false;
  }

  endPointer({ pointerLeave = false }: { pointerLeave?: boolean } = {}): void {
    if (pointerLeave && this.dragStart) {
      this.cancelActiveDrag();
      return;
    }
    const wasDragging = this.dragging;
    this.dragStart = null;
    this.dragging = false;
    if (wasDragging) this.armActivationSuppression();
  }

  cancelActiveDrag(): void {
    if (this.dragStart || this.dragging) this.armActivationSuppression();
    this.dragStart = null;
    this.dragging = false;
  }

  markDragIntent(): void {
    if (this.dragStart) this.armActivationSuppression();
  }

  armActivationSuppression(): void {
    this.suppressNextActivation = true;
    this.suppressActivationUntil = Math.max(this.suppressActivationUntil, this.now() + this.suppressionMs);
  }

  shouldSuppressActivation(): boolean {
    const now = this.now();
    if (this.dragging || this.suppressNextActivation || now < this.suppressActivationUntil) {
      this.suppressNextActivation = false;
      if (now >= this.suppressActivationUntil) this.suppressActivationUntil = 0;
      return true;
    }
    return false;
  }

  isDragging(): boolean {
    return this.dragging;
  }
}
