import { describe, expect, it } from 'vitest';
import {
  displaySegment,
  formatManagedPttLabel,
  formatShortcut,
  keyFromCode,
  normalizeShortcutSegment,
  normalizedShortcutParts,
  shortcutFromKeyboardEvent,
  shortcutSegments,
  shortcutsEquivalent,
} from './keys';

describe('key names for people', () => {
  it.each([
    ['Control', 'Ctrl'],
    ['Meta', 'Super'],
    ['Function', 'Fn'],
    ['KeyA', 'A'],
    ['Num5', '5'],
    ['Numpad5', 'Num 5'],
    ['NumpadAdd', 'Num +'],
    ['NumpadEnter', 'Num Enter'],
    ['Return', 'Enter'],
    ['BackSpace', 'Backspace'],
    ['BackQuote', '`'],
    ['LeftArrow', 'Left Arrow'],
    ['Mouse4', 'Mouse 4'],
    ['F12', 'F12'],
    ['Space', 'Space'],
    ['CapsLock', 'CapsLock'],
  ])('displaySegment(%s) is %s', (name, label) => expect(displaySegment(name)).toBe(label));

  it.each([
    ['Control+Shift+KeyK', 'Ctrl + Shift + K'],
    ['', 'Not set'],
    [null, 'Not set'],
    ['Meta+Numpad7', 'Super + Num 7'],
    [' Alt + + Mouse5 ', 'Alt + Mouse 5'],
  ])('formatShortcut(%j) is %s', (shortcut, text) => expect(formatShortcut(shortcut)).toBe(text));

  it('shortcutSegments drops empty parts', () => expect(shortcutSegments('Control++KeyA')).toEqual(['Ctrl', 'A']));

  it.each([
    [null, 'Ctrl + Alt'],
    ['', 'Ctrl + Alt'],
    ['Control+Alt', 'Ctrl + Alt'],
    ['Meta+Function', 'Super + Fn'],
    ['AltRight', 'AltRight'],
  ])('formatManagedPttLabel(%j) is %s', (shortcut, label) => expect(formatManagedPttLabel(shortcut)).toBe(label));
});

describe('comparing shortcuts', () => {
  it.each([
    ['  ', null],
    ['KeyA', 'KeyA'],
    ['Num7', 'Num7'],
    ['Numpad0', 'Numpad0'],
    ['F10', 'F10'],
    ['ControlRight', 'Control'],
    ['CommandOrControl', 'Control'],
    ['Option', 'Alt'],
    ['Cmd', 'Meta'],
    ['Super', 'Meta'],
    ['fn', 'Function'],
    ['GlobeKey', 'Function'],
    ['ctrl', 'ctrl'],
    ['Mouse4', 'Mouse4'],
  ])('normalizeShortcutSegment(%j) is %j', (name, expected) => expect(normalizeShortcutSegment(name)).toBe(expected));

  it('normalizedShortcutParts sorts by code units and drops repeats', () => {
    expect(normalizedShortcutParts('Shift+ControlLeft+Ctrl+KeyA')).toEqual(['Control', 'KeyA', 'Shift']);
    expect(normalizedShortcutParts(undefined)).toEqual([]);
  });

  it.each([
    ['Shift+Control', 'ControlLeft+Shift', true],
    ['Control+Alt', 'AltLeft+Ctrl', true],
    ['ctrl+Alt', 'Control+Alt', false],
    ['', '', false],
    [null, null, false],
    ['Control+Alt', 'Control+Alt+Shift', false],
    ['Mouse4', 'Mouse4', true],
  ])('shortcutsEquivalent(%j, %j) is %s', (a, b, same) => expect(shortcutsEquivalent(a, b)).toBe(same));
});

describe('shortcuts from key presses', () => {
  it.each([
    ['KeyQ', 'KeyQ'],
    ['Digit5', 'Num5'],
    ['Numpad5', 'Numpad5'],
    ['NumpadDivide', 'NumpadDivide'],
    ['F1', 'F1'],
    ['F13', null],
    ['Enter', 'Return'],
    ['Backspace', 'BackSpace'],
    ['Backquote', 'BackQuote'],
    ['ArrowDown', 'DownArrow'],
    ['ShiftLeft', null],
    ['ControlRight', null],
    ['MetaLeft', null],
    ['IntlBackslash', null],
    ['Keya', null],
  ])('keyFromCode(%s) is %j', (code, name) => expect(keyFromCode(code)).toBe(name));

  const press = (code: string, held: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
    code,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...held,
  });

  it.each([
    ['Alt alone', press('AltLeft', { altKey: true }), 'Alt'],
    ['Ctrl then A', press('KeyA', { ctrlKey: true }), 'Control+KeyA'],
    ['Ctrl and the main-row 5', press('Digit5', { ctrlKey: true }), 'Control+Num5'],
    ['Ctrl and keypad 5', press('Numpad5', { ctrlKey: true }), 'Control+Numpad5'],
    ['every modifier in order', press('Space', { shiftKey: true, altKey: true, metaKey: true, ctrlKey: true }), 'Control+Meta+Alt+Shift+Space'],
    ['an unknown key alone', press('IntlRo'), null],
    ['a key alone', press('F5'), 'F5'],
  ])('%s gives %j', (_what, event, shortcut) => expect(shortcutFromKeyboardEvent(event)).toBe(shortcut));
});
