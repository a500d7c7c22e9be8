/**
 * Shortcut strings as the native settings store them ("Control+KeyA",
 * "Mouse4"): labels for people, comparison, and building one from a key
 * press. The labels are the Linux ones; this program runs on Linux only.
 */

const KEYPAD_LABELS: Record<string, string> = {
  NumpadAdd: 'Num +',
  NumpadSubtract: 'Num -',
  NumpadMultiply: 'Num *',
  NumpadDivide: 'Num /',
  NumpadDecimal: 'Num .',
  NumpadEnter: 'Num Enter',
};

const NAMED_LABELS: Record<string, string> = {
  Control: 'Ctrl',
  Meta: 'Super',
  Alt: 'Alt',
  Shift: 'Shift',
  Function: 'Fn',
  Return: 'Enter',
  BackSpace: 'Backspace',
  BackQuote: '`',
  LeftArrow: 'Left Arrow',
  RightArrow: 'Right Arrow',
  UpArrow: 'Up Arrow',
  DownArrow: 'Down Arrow',
  Mouse4: 'Mouse 4',
  Mouse5: 'Mouse 5',
};

export function displaySegment(name: string): string {
  if (['Control', 'Meta', 'Alt', 'Shift', 'Function'].includes(name)) return NAMED_LABELS[name];
  if (Object.hasOwn(KEYPAD_LABELS, name)) return KEYPAD_LABELS[name];
  if (name.startsWith('Key') || (name.startsWith('Num') && [...name].length === 4)) return name.slice(3);
  if (name.startsWith('Numpad')) return 'Num ' + name.slice(6);
  if (Object.hasOwn(NAMED_LABELS, name)) return NAMED_LABELS[name];
  return name;
}

export function shortcutSegments(shortcut: string | null | undefined): string[] {
  return (shortcut ?? '')
    .split('+')
    .map((part) => part.trim())
    .filter((part) => part.length > 0)
    .map(displaySegment);
}

export function formatShortcut(shortcut: string | null | undefined): string {
  const labels = shortcutSegments(shortcut);
  return labels.length === 0 ? 'Not set' : labels.join(' + ');
}

const ALIASES: Record<string, string> = {
  Control: 'Control',
  ControlLeft: 'Control',
  ControlRight: 'Control',
  Ctrl: 'Control',
  CommandOrControl: 'Control',
  Shift: 'Shift',
  ShiftLeft: 'Shift',
  ShiftRight: 'Shift',
  Alt: 'Alt',
  AltLeft: 'Alt',
  AltRight: 'Alt',
  Option: 'Alt',
  Meta: 'Meta',
  MetaLeft: 'Meta',
  MetaRight: 'Meta',
  Super: 'Meta',
  Command: 'Meta',
  Cmd: 'Meta',
  Function: 'Function',
  Fn: 'Function',
  fn: 'Function',
  Globe: 'Function',
  GlobeKey: 'Function',
};

const PLAIN_KEY = /^(Key[A-Z]|Num[0-9]|Numpad[0-9]|F([1-9]|1[0-2]))$/;

export function normalizeShortcutSegment(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return null;
  if (PLAIN_KEY.test(trimmed)) return trimmed;
  return Object.hasOwn(ALIASES, trimmed) ? ALIASES[trimmed] : trimmed;
}

const byCodeUnits = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function normalizedShortcutParts(shortcut: string | null | undefined): string[] {
  const parts: string[] = [];
  for (const part of (shortcut ?? '').split('+')) {
    const name = normalizeShortcutSegment(part);
    if (name !== null && !parts.includes(name)) parts.push(name);
  }
  return parts.sort(byCodeUnits);
}

/** Same keys, whatever their order or alias; an empty shortcut equals nothing. */
export function shortcutsEquivalent(a: string | null | undefined, b: string | null | undefined): boolean {
  const left = normalizedShortcutParts(a);
  return left.length > 0 && left.join('+') === normalizedShortcutParts(b).join('+');
}

const CODE_NAMES: Record<string, string> = {
  Escape: 'Escape',
  Tab: 'Tab',
  Enter: 'Return',
  Space: 'Space',
  Backspace: 'BackSpace',
  CapsLock: 'CapsLock',
  Backquote: 'BackQuote',
  Minus: 'Minus',
  Equal: 'Equal',
  BracketLeft: 'BracketLeft',
  BracketRight: 'BracketRight',
  Backslash: 'Backslash',
  Semicolon: 'Semicolon',
  Quote: 'Quote',
  Comma: 'Comma',
  Period: 'Period',
  Slash: 'Slash',
  ArrowLeft: 'LeftArrow',
  ArrowRight: 'RightArrow',
  ArrowUp: 'UpArrow',
  ArrowDown: 'DownArrow',
};

const KEYPAD_OPERATORS = Object.keys(KEYPAD_LABELS);

export function keyFromCode(code: string): string | null {
  if (/^Key[A-Z]$/.test(code)) return code;
  if (/^Digit[0-9]$/.test(code)) return 'Num' + code.slice(5);
  if (/^Numpad[0-9]$/.test(code) || KEYPAD_OPERATORS.includes(code) || /^F([1-9]|1[0-2])$/.test(code)) return code;
  return Object.hasOwn(CODE_NAMES, code) ? CODE_NAMES[code] : null;
}

const MODIFIERS = ['Control', 'Meta', 'Alt', 'Shift', 'Function'];

type KeyPress = Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>;

export function shortcutFromKeyboardEvent(event: KeyPress): string | null {
  const parts: string[] = [];
  if (event.ctrlKey) parts.push('Control');
  if (event.metaKey) parts.push('Meta');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  const key = keyFromCode(event.code);
  if (key !== null && !MODIFIERS.includes(key)) parts.push(key);
  const unique = [...new Set(parts)];
  return unique.length === 0 ? null : unique.join('+');
}

const MANAGED_LABELS: Record<string, string> = { Meta: 'Super', Control: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Function: 'Fn' };

/** The label of a modifier combination the program manages ("Ctrl + Alt" when none is known). */
export function formatManagedPttLabel(shortcut: string | null | undefined): string {
  if (!shortcut) return 'Ctrl + Alt';
  return shortcut
    .split('+')
    .map((part) => (Object.hasOwn(MANAGED_LABELS, part) ? MANAGED_LABELS[part] : part))
    .join(' + ');
}
