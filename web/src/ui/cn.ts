/** Joins class names and lets the last of conflicting utility classes win. */
import { extendTailwindMerge } from 'tailwind-merge';

export type ClassValue = string | number | null | undefined | false | ClassValue[] | Record<string, unknown>;

const TEXT_SIZES = ['micro', 'eyebrow', 'caption', 'row', 'row-title', 'body', 'title', 'heading', 'display', 'hero', 'wordmark', 'claim'];

const merge = extendTailwindMerge({
  extend: { classGroups: { 'font-size': [{ text: TEXT_SIZES }] } },
});

function join(value: ClassValue, out: string[]): void {
  if (!value) return;
  if (typeof value === 'string' || typeof value === 'number') out.push(String(value));
  else if (Array.isArray(value)) for (const item of value) join(item, out);
  else for (const [name, on] of Object.entries(value)) if (on) out.push(name);
}

export function cn(...values: ClassValue[]): string {
  const out: string[] = [];
  join(values, out);
  return merge(out.join(' '));
}
