/**
 * The checked record readers every feature module reads its replies
 * through: small checks composed into record checks, and the one call
 * that refuses a reply failing its check before any caller sees it.
 * Lengths, counts and list sizes are bounded; a check never repairs a
 * record, so one bad field refuses the whole reply.
 */
import { invoke } from './bridge';

export type Check = (v: unknown) => boolean;
type Rec = Record<string, unknown>;

export const isObj = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
export const text = (max = 1024): Check => (v) => typeof v === 'string' && v.length <= max && !v.includes('\0');
export const textOrNull = (max = 1024): Check => (v) => v === null || text(max)(v);
export const count = (max = Number.MAX_SAFE_INTEGER): Check => (v) =>
  typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 && v <= max;
export const finite: Check = (v) => typeof v === 'number' && Number.isFinite(v);
export const bool: Check = (v) => typeof v === 'boolean';
export const list = (max: number, item: Check): Check => (v) => Array.isArray(v) && v.length <= max && v.every(item);
export const optional = (check: Check): Check => (v) => v === undefined || check(v);
export const nullable = (check: Check): Check => (v) => v === null || check(v);
export const oneOf = (...values: string[]): Check => (v) => typeof v === 'string' && values.includes(v);

/** An object whose named fields all pass their checks; other fields are not looked at. */
export const record = (fields: Record<string, Check>): Check => (v) =>
  isObj(v) && Object.entries(fields).every(([name, check]) => check(v[name]));

/** `invoke`, then `check`: a reply that fails it becomes the failure `refusal`. */
export async function invokeChecked<T>(command: string, args: Record<string, unknown>, check: Check, refusal: string): Promise<T> {
  const reply = await invoke(command, args);
  if (!check(reply)) throw new Error(refusal);
  return reply as T;
}
