/**
 * The phrase a correction changed, widened to whole words, so it can be
 * offered as a dictionary rule. Positions are UTF-16 code units, as the
 * native history correction expects them.
 */

export interface CorrectionSpan {
  source: string;
  replacement: string;
  sourceStart: number;
}

const WORD_CHARACTER = /^[\p{L}\p{N}\p{M}'\u2019]$/u;

function isHighSurrogate(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}

function isLowSurrogate(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

/** The character (code point) ending just before `index`. */
function characterBefore(text: string, index: number): string {
  const unit = text.charCodeAt(index - 1);
  if (isLowSurrogate(unit) && index >= 2 && isHighSurrogate(text.charCodeAt(index - 2))) return text.slice(index - 2, index);
  return text.slice(index - 1, index);
}

/** The character (code point) starting at `index`. */
function characterAt(text: string, index: number): string {
  const point = text.codePointAt(index);
  return point === undefined ? '' : String.fromCodePoint(point);
}

const isWord = (character: string) => WORD_CHARACTER.test(character);

export function correctionSpan(base: string, edited: string): CorrectionSpan {
  let n = 0;
  const limit = Math.min(base.length, edited.length);
  while (n < limit && base.charCodeAt(n) === edited.charCodeAt(n)) n++;
  if (n > 0 && isHighSurrogate(base.charCodeAt(n - 1))) n--;

  let a = base.length;
  let r = edited.length;
  while (a > n && r > n && base.charCodeAt(a - 1) === edited.charCodeAt(r - 1)) {
    a--;
    r--;
  }
  // Never end between the two halves of one character.
  if (a < base.length && isLowSurrogate(base.charCodeAt(a)) && a > n) {
    a++;
    r++;
  }

  // Widen to whole words; a letter outside the basic plane moves by its two units.
  while (n > 0 && isWord(characterBefore(base, n))) n -= characterBefore(base, n).length;
  while (a < base.length && isWord(characterAt(base, a))) {
    const width = characterAt(base, a).length;
    a += width;
    r += width;
  }

  return { source: base.slice(n, a), replacement: edited.slice(n, r), sourceStart: n };
}
