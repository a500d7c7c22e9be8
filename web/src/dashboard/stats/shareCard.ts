/**
 * The statistics card: its figures, levels and formats, the share text,
 * and the 1080 × 810 image drawn on a canvas.
 */
import app from '../../../context/app.json';
import type { StatisticsSnapshot } from '../../native/records';

export const CARD_WIDTH = 1080;
export const CARD_HEIGHT = 810;
export const TYPING_WPM = 40;
export const WEB_DOMAIN = app.hosts.bareDomain;

export const LEVELS = [
  { level: 1, name: 'First Words', threshold: 0 },
  { level: 2, name: 'Whisperer', threshold: 50 },
  { level: 3, name: 'Speaker', threshold: 500 },
  { level: 4, name: 'Conversationalist', threshold: 5000 },
  { level: 5, name: 'Voice Pro', threshold: 25000 },
  { level: 6, name: 'Voice Master', threshold: 100000 },
  { level: 7, name: 'Voice Legend', threshold: 500000 },
];

export interface LevelInfo {
  level: number;
  name: string;
  threshold: number;
  next: number | null;
  progress: number;
  remaining: number;
}

export function getLevelInfo(words: number): LevelInfo {
  let index = 0;
  for (let i = 0; i < LEVELS.length; i++) if (LEVELS[i].threshold <= words) index = i;
  const row = LEVELS[index];
  const next = LEVELS[index + 1]?.threshold ?? null;
  const progress = next === null ? 1 : Math.min(1, Math.max(0, (words - row.threshold) / (next - row.threshold)));
  return { level: row.level, name: row.name, threshold: row.threshold, next, progress, remaining: next === null ? 0 : Math.max(0, next - words) };
}

export interface CardUser {
  email?: string | null;
  firstName?: string | null;
}

export function getDisplayName(user: CardUser | null | undefined): string {
  const first = user?.firstName?.trim();
  if (first) return first;
  const local = user?.email?.split('@')[0];
  if (local) return local.charAt(0).toUpperCase() + local.slice(1);
  return 'Builder';
}

export interface CardFigures {
  name: string;
  words: number;
  wpm: number;
  sessions: number;
  streak: number;
  savedSeconds: number;
  level: LevelInfo;
}

export function cardFigures(snapshot: StatisticsSnapshot | null, user: CardUser | null | undefined): CardFigures {
  const stats = snapshot?.stats;
  const words = stats?.total_words ?? 0;
  const seconds = stats?.total_seconds ?? 0;
  return {
    name: getDisplayName(user),
    words,
    wpm: seconds > 0 ? Math.round(words / (seconds / 60)) : 0,
    sessions: stats?.total_sessions ?? 0,
    streak: snapshot?.streak ?? 0,
    savedSeconds: Math.max(0, (words / TYPING_WPM) * 60 - seconds),
    level: getLevelInfo(words),
  };
}

export const formatCount = (n: number, locale?: string) => n.toLocaleString(locale);

export function formatDuration(t: number): string {
  if (t < 1) return '0s';
  if (t < 60) return `${Math.round(t)}s`;
  if (t < 3600) {
    const m = Math.floor(t / 60);
    const s = Math.round(t % 60);
    return s === 0 ? `${m}m` : `${m}m ${s}s`;
  }
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  return m === 0 ? `${h}h` : `${h}h ${m}m`;
}

export function shareText(figures: CardFigures, locale?: string): string {
  if (figures.words === 0)
    return [
      'The keyboard is optional now.',
      '',
      'Quillory runs speech recognition on-device and injects transcribed text straight into Cursor, your terminal, your editor — anywhere a cursor blinks.',
      '',
      'Local transcription keeps audio on your computer. Cloud transcription is optional.',
      '',
      'Speak your intent. Ship the product.',
    ].join('\n');
  const saved = formatDuration(figures.savedSeconds);
  return [
    `${formatCount(figures.words, locale)} words. Zero keystrokes.`,
    '',
    "That's how much I've shipped with Quillory — voice dictation with local speech models that injects into any app on your desktop.",
    '',
    figures.wpm > 0 ? `${figures.wpm} WPM. ${saved} of typing reclaimed.` : `${saved} of typing reclaimed.`,
    'Local transcription keeps audio on your computer. Cloud transcription is optional.',
    '',
    'Speak your intent. Ship the product.',
  ].join('\n');
}

export const SHARE_INTENT_BASE = `https://${app.hosts.share}/intent/tweet`;

export function shareIntentUrl(text: string, webUrl: string): string {
  return `${SHARE_INTENT_BASE}?text=${encodeURIComponent(text)}&url=${encodeURIComponent(webUrl + '/quillory')}`;
}

// Drawing.

const MONO = 'ui-monospace, SFMono-Regular, Menlo, monospace';
const DISPLAY = '-apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif';
const white = (a: number) => `rgba(255,255,255,${a})`;
const ACCENT = '#5C8FFF';
const DEEP = '#1C4FD9';
const AMBER = '#FFB02E';

export function trackedWidth(ctx: CanvasRenderingContext2D, text: string, spacing: number): number {
  let width = 0;
  for (const ch of text) width += ctx.measureText(ch).width + spacing;
  return width;
}

export function drawTracked(ctx: CanvasRenderingContext2D, text: string, x: number, y: number, spacing: number): number {
  let cursor = x;
  for (const ch of text) {
    ctx.fillText(ch, cursor, y);
    cursor += ctx.measureText(ch).width + spacing;
  }
  return cursor;
}

export function drawTrackedRight(ctx: CanvasRenderingContext2D, text: string, right: number, y: number, spacing: number): void {
  drawTracked(ctx, text, right - trackedWidth(ctx, text, spacing), y, spacing);
}

/** The longest prefix of `text` (with "…") that fits `max`, found by halving the search range. */
export function truncate(measure: (s: string) => number, text: string, max: number): string {
  if (measure(text) <= max) return text;
  const chars = [...text];
  let low = 0;
  let high = chars.length;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (measure(chars.slice(0, mid).join('') + '…') <= max) low = mid;
    else high = mid - 1;
  }
  return chars.slice(0, low).join('') + '…';
}

export function drawCornerBrackets(ctx: CanvasRenderingContext2D, w: number, h: number, inset: number, arm: number, thickness: number): void {
  const corners: [number, number, number, number][] = [
    [inset, inset, 1, 1],
    [w - inset, inset, -1, 1],
    [inset, h - inset, 1, -1],
    [w - inset, h - inset, -1, -1],
  ];
  for (const [x, y, dx, dy] of corners) {
    ctx.fillRect(dx > 0 ? x : x - arm, dy > 0 ? y : y - thickness, arm, thickness);
    ctx.fillRect(dx > 0 ? x : x - thickness, dy > 0 ? y : y - arm, thickness, arm);
  }
}

export function drawShareCard(canvas: HTMLCanvasElement, figures: CardFigures, locale?: string): boolean {
  canvas.width = CARD_WIDTH;
  canvas.height = CARD_HEIGHT;
  const ctx = canvas.getContext('2d');
  if (!ctx) return false;
  ctx.fillStyle = '#0A0A0A';
  ctx.fillRect(0, 0, CARD_WIDTH, CARD_HEIGHT);
  ctx.strokeStyle = white(0.04);
  ctx.lineWidth = 1;
  for (let x = 80; x < CARD_WIDTH; x += 80) {
    ctx.beginPath();
    ctx.moveTo(x + 0.5, 0);
    ctx.lineTo(x + 0.5, CARD_HEIGHT);
    ctx.stroke();
  }
  for (let y = 80; y < CARD_HEIGHT; y += 80) {
    ctx.beginPath();
    ctx.moveTo(0, y + 0.5);
    ctx.lineTo(CARD_WIDTH, y + 0.5);
    ctx.stroke();
  }
  ctx.strokeStyle = white(0.08);
  ctx.lineWidth = 2;
  ctx.strokeRect(1, 1, 1078, 808);
  ctx.fillStyle = white(0.06);
  ctx.fillRect(0, 55, CARD_WIDTH, 1);

  // Header.
  ctx.textBaseline = 'middle';
  ctx.font = `600 14px ${MONO}`;
  ctx.fillStyle = ACCENT;
  ctx.fillRect(56, 24, 8, 8);
  ctx.fillStyle = white(0.55);
  drawTracked(ctx, 'LIVE', 74, 28, 4);
  const second = 'ORY';
  const secondWidth = trackedWidth(ctx, second, 4);
  ctx.fillStyle = white(0.85);
  drawTracked(ctx, second, 1024 - secondWidth, 28, 4);
  ctx.fillStyle = white(0.4);
  drawTrackedRight(ctx, 'QUILL', 1024 - secondWidth - 10, 28, 4);

  ctx.textBaseline = 'top';
  ctx.fillStyle = white(0.4);
  drawTracked(ctx, 'BUILDER', 56, 104, 4);
  ctx.font = `bold 64px ${DISPLAY}`;
  ctx.fillStyle = '#FAFAFA';
  ctx.fillText(truncate((s) => ctx.measureText(s).width, figures.name, 968), 56, 130);

  ctx.font = `600 14px ${MONO}`;
  ctx.fillStyle = white(0.4);
  drawTracked(ctx, 'TOTAL WORDS', 56, 230, 4);
  const total = formatCount(figures.words, locale);
  ctx.font = `bold 200px ${DISPLAY}`;
  ctx.fillStyle = '#FFFFFF';
  ctx.fillText(total, 56, 252);
  const totalWidth = ctx.measureText(total).width;
  ctx.font = `600 16px ${MONO}`;
  ctx.fillStyle = white(0.35);
  drawTracked(ctx, 'SPOKEN', 56 + totalWidth + 18, 420, 3);

  // Footer.
  ctx.font = `600 13px ${MONO}`;
  ctx.fillStyle = white(0.35);
  drawTracked(ctx, 'SPEAK YOUR INTENT  ·  SHIP THE PRODUCT', 56, 748, 3);
  drawTrackedRight(ctx, WEB_DOMAIN.toUpperCase(), 1024, 748, 3);

  // Figures band.
  ctx.fillStyle = white(0.06);
  ctx.fillRect(56, 658, 968, 1);
  const cells: [string, string][] = [
    ['WPM', String(figures.wpm)],
    ['SESSIONS', formatCount(figures.sessions, locale)],
    ['STREAK', `${figures.streak}d`],
    ['SAVED', formatDuration(figures.savedSeconds)],
  ];
  cells.forEach(([label, value], i) => {
    const x = 56 + i * 242;
    if (i > 0) {
      ctx.fillStyle = white(0.06);
      ctx.fillRect(x, 662, 1, 68);
    }
    ctx.font = `600 12px ${MONO}`;
    ctx.fillStyle = white(0.4);
    drawTracked(ctx, label, x + 16, 672, 3);
    ctx.font = `bold 36px ${DISPLAY}`;
    ctx.fillStyle = '#FFFFFF';
    ctx.fillText(value, x + 16, 718);
  });

  // Level line.
  const level = figures.level;
  ctx.font = `600 13px ${MONO}`;
  ctx.fillStyle = AMBER;
  let cursor = drawTracked(ctx, `LV ${String(level.level).padStart(2, '0')}`, 56, 636, 3);
  ctx.fillStyle = white(0.2);
  ctx.fillText(' / ', cursor, 636);
  cursor += ctx.measureText(' / ').width;
  ctx.fillStyle = white(0.85);
  drawTracked(ctx, level.name.toUpperCase(), cursor, 636, 3);
  if (level.next === null) {
    ctx.fillStyle = white(0.85);
    drawTrackedRight(ctx, 'MAX', 1024, 636, 4);
  } else {
    ctx.fillStyle = white(0.4);
    drawTrackedRight(ctx, `${formatCount(level.remaining, locale)} TO NEXT`, 1024, 636, 3);
  }

  ctx.fillStyle = white(0.06);
  ctx.fillRect(56, 654, 968, 3);
  const fill = Math.max(3, 968 * level.progress);
  const gradient = ctx.createLinearGradient(56, 0, 56 + fill, 0);
  gradient.addColorStop(0, DEEP);
  gradient.addColorStop(1, ACCENT);
  ctx.fillStyle = gradient;
  ctx.fillRect(56, 654, fill, 3);

  ctx.fillStyle = white(0.22);
  drawCornerBrackets(ctx, CARD_WIDTH, CARD_HEIGHT, 18, 28, 2);
  return true;
}

export function canvasToBlob(canvas: HTMLCanvasElement): Promise<Blob | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob((blob) => resolve(blob), 'image/png');
    } catch {
      resolve(null);
    }
  });
}

export async function renderCardPng(figures: CardFigures, locale?: string): Promise<Blob | null> {
  const canvas = document.createElement('canvas');
  if (!drawShareCard(canvas, figures, locale)) return null;
  return canvasToBlob(canvas);
}
