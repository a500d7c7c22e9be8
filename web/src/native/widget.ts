/**
 * The pill window's own commands: its size and pointer regions, dragging
 * and its saved place, showing itself for a notice, and the quick actions
 * on the last dictation. The one reply with content is read through its
 * check.
 */
import { invoke, listen, type UnlistenFn } from './bridge';
import { invokeChecked, record, text } from './recordChecks';

/** A rounded rectangle of the pill window in CSS pixels. */
export interface WidgetRegion {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

/** The regions that take the pointer: clickable zones, hover zones and text input zones. */
export interface WidgetZones {
  zones: WidgetRegion[];
  hoverZones?: WidgetRegion[];
  inputZones?: WidgetRegion[];
}

export const widgetCommands = {
  resizeToContent: (width: number, height: number, bottomInset: number) =>
    invoke<void>('resize_widget_to_content', { width, height, bottomInset }),
  setCursorZones: (report: WidgetZones) => invoke<void>('set_widget_cursor_zones', { ...report }),
  setDragging: (dragging: boolean) => invoke<void>('set_widget_dragging', { dragging }),
  savePosition: () => invoke<void>('save_widget_position'),
  revealForNotification: () => invoke<void>('reveal_widget_for_notification'),
  /** Rewrites the last dictation ("standard": polish, "prompt": a stronger AI prompt). */
  polishLastTranscription: (mode: 'standard' | 'prompt') =>
    invokeChecked<{ text: string }>('polish_last_transcription', { mode }, record({ text: text(1_000_000) }), 'Invalid native polish result'),
  correctLastDictation: () => invoke<void>('correct_last_dictation'),
};

/** One of the native events the pill shows as a notice. */
export const onWidgetNoticeEvent = (event: string, handler: (payload: unknown) => void): Promise<UnlistenFn> =>
  listen<unknown>(event, ({ payload }) => handler(payload));
