import { describe, expect, it } from 'vitest';
import { correctionSpan } from './correctionSpan';

describe('correctionSpan', () => {
  it.each([
    ['a misspelt word', 'I like teh cat', 'I like the cat', { source: 'teh', replacement: 'the', sourceStart: 7 }],
    ['a word inside another is widened to the whole word', 'unbelievable', 'unbelieveable', { source: 'unbelievable', replacement: 'unbelieveable', sourceStart: 0 }],
    ['an apostrophe is part of a word', "don't stop", 'do not stop', { source: "don't", replacement: 'do not', sourceStart: 0 }],
    ['a right single quotation mark too', 'it’s ok', 'its ok', { source: 'it’s', replacement: 'its', sourceStart: 0 }],
    ['punctuation only', 'Hello world', 'Hello, world', { source: 'Hello', replacement: 'Hello,', sourceStart: 0 }],
    ['an inserted word takes the next word with it', 'a b', 'a x b', { source: 'b', replacement: 'x b', sourceStart: 2 }],
    ['accented letters and combining marks are word characters', 'café noir', 'cafe\u0301 noir', { source: 'café', replacement: 'cafe\u0301', sourceStart: 0 }],
    ['digits are word characters', 'room 12b', 'room 13b', { source: '12b', replacement: '13b', sourceStart: 5 }],
    ['no change', 'same', 'same', { source: 'same', replacement: 'same', sourceStart: 0 }],
  ])('%s', (_what, base, edited, span) => expect(correctionSpan(base, edited)).toEqual(span));

  it('never splits a surrogate pair at the common prefix', () => {
    // 😀 U+1F600 and 😁 U+1F601 share their high surrogate.
    const span = correctionSpan('x 😀 y', 'x 😁 y');
    expect(span).toEqual({ source: '😀', replacement: '😁', sourceStart: 2 });
  });

  it('never splits a surrogate pair at the common suffix', () => {
    // U+1D400 (D835 DC00) and U+1F400 (D83D DC00) share their low surrogate.
    const span = correctionSpan('a \u{1D400} b', 'a \u{1F400} b');
    expect(span).toEqual({ source: '\u{1D400}', replacement: '\u{1F400}', sourceStart: 2 });
  });

  it('letters outside the basic plane count as word characters', () => {
    // U+1D400 MATHEMATICAL BOLD CAPITAL A is a letter made of two code units.
    const span = correctionSpan('x \u{1D400}bc y', 'x \u{1D400}bd y');
    expect(span).toEqual({ source: '\u{1D400}bc', replacement: '\u{1D400}bd', sourceStart: 2 });
  });
});
