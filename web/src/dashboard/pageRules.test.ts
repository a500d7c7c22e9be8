import { describe, expect, it } from 'vitest';
import { deletionFor, lastPageIndex, pagerText, reviewCount } from './dictionary/dictionaryPage';
import { micState as mic } from '../testing/records';
import { formatForFile } from './dictionary/DictionaryTools';
import { aliasList, blankCorrection, blankWord, describeEntity, isShortAcronym, previewSegments, wordDraftRule } from './dictionary/dictionaryText';
import { PressTracker, initialChoice, prettyModel } from './onboarding/onboarding';
import { switchPhaseLabel, operationPercent } from './settings/engine';
import { microphoneStatus, readStoredTab } from './settings/SettingsView';
import { cardFigures, formatDuration, getDisplayName, getLevelInfo, shareText, truncate } from './stats/shareCard';
import { isCrossVolumeInstallError, isNetworkError, progressPercent, supportFor } from './update/updateSupport';
import { isNewer, whatsNewToShow, type NotesStorage } from './whatsnew/whatsNew';
import { shortcutsEquivalent } from './shortcuts/keys';
import { EMPTY_LOCAL_LIBRARY } from '../stores/dictionary';

describe('release notes', () => {
  it.each([
    ['4.1.21', '4.1.19', true],
    ['4.1.20', '4.1.21', false],
    ['4.1.21', '4.1.21', false],
    ['4.2.0', '4.1.99', true],
    ['10.0.0', '9.9.9', true],
    ['4.1.21-beta', '4.1.20', true],
    ['4.1.21', 'v4.1.20', false],
    ['4.1.21', 'garbage', false],
    ['4.1.21', '', false],
    ['4.1', '4.0.0', false],
  ])('isNewer(%s, %s) is %s', (v, last, expected) => {
    expect(isNewer(v, last)).toBe(expected);
  });

  const store = (entries: Record<string, string>): NotesStorage & { data: Record<string, string> } => ({
    data: entries,
    get: (k) => entries[k] ?? null,
    set: (k, v) => void (entries[k] = v),
  });
  const done = { quillory_onboarding_complete: 'true' };

  it.each([
    ['upgrade from an acknowledged older version', '4.1.21', { ...done, quillory_whats_new_last_acknowledged: '4.1.19' }, '4.1.21'],
    ['running version without an entry', '4.1.16', { ...done, quillory_whats_new_last_acknowledged: '4.1.15' }, null],
    ['downgrade', '4.1.20', { ...done, quillory_whats_new_last_acknowledged: '4.1.21' }, null],
    ['already acknowledged', '4.1.21', { ...done, quillory_whats_new_last_acknowledged: '4.1.21' }, null],
    ['unreadable acknowledged text', '4.1.21', { ...done, quillory_whats_new_last_acknowledged: 'soon' }, null],
    ['older marker of this version', '4.1.21', { ...done, 'quillory_whats_new_seen_4.1.21': 'true' }, null],
    ['no marker at all after onboarding', '4.1.21', { ...done }, '4.1.21'],
  ])('%s', (_name, running, entries, expected) => {
    expect(whatsNewToShow(running, store({ ...entries }))?.version ?? null).toBe(expected);
  });

  it('a fresh install records its version and never shows it, also after onboarding', () => {
    const s = store({});
    expect(whatsNewToShow('4.1.21', s)).toBeNull();
    expect(s.data.quillory_whats_new_last_acknowledged).toBe('4.1.21');
    s.data.quillory_onboarding_complete = 'true';
    expect(whatsNewToShow('4.1.21', s)).toBeNull();
  });

  it('storage that throws only suppresses the dialog', () => {
    const broken: NotesStorage = {
      get: () => {
        throw new Error('denied');
      },
      set: () => {
        throw new Error('denied');
      },
    };
    expect(whatsNewToShow('4.1.21', broken)).toBeNull();
  });
});

describe('update support', () => {
  it('package types', () => {
    expect(supportFor('deb')).toMatchObject({ canAutoUpdate: false, manualDownloadLabel: 'Download latest .deb', status: 'This Debian install updates through your package manager.' });
    expect(supportFor('deb').manualDownloadUrl).toMatch(/^https:\/\/.+\/quillory\/latest\/linux\/Quillory\.deb$/);
    expect(supportFor('rpm').status).toBe('This RPM install updates through your package manager.');
    expect(supportFor('appimage')).toMatchObject({ canAutoUpdate: true, status: null, manualDownloadUrl: null });
    expect(supportFor(null).canAutoUpdate).toBe(true);
  });
  it.each([
    ['error sending request for url (https://x/latest.json)', true],
    ['Connection refused', true],
    ['could not resolve host', true],
    ['TLS handshake failed', true],
    ['operation timed out', true],
    ['connection established', false],
    ['Invalid update manifest reply', false],
    ['signature mismatch', false],
  ])('network failure? %s', (message, expected) => {
    expect(isNetworkError(message)).toBe(expected);
  });
  it('cross-device and progress', () => {
    expect(isCrossVolumeInstallError('rename: Invalid cross-device link (os error 18)')).toBe(true);
    expect(isCrossVolumeInstallError('checksum mismatch')).toBe(false);
    expect(progressPercent(50, 0)).toBe(-1);
    expect(progressPercent(1, 3)).toBe(33);
    expect(progressPercent(2, 3)).toBe(67);
  });
});

describe('share card', () => {
  const stats = (words: number, seconds: number) => ({ revision: 1, streak: 4, stats: { total_words: words, total_seconds: seconds, total_sessions: 12, first_used: null, last_used: null } });
  it.each([
    [0, 1, 'First Words', 50, 0],
    [49, 1, 'First Words', 1, 0.98],
    [50, 2, 'Whisperer', 450, 0],
    [600, 3, 'Speaker', 4400, 100 / 4500],
    [499_999, 6, 'Voice Master', 1, 399_999 / 400_000],
    [500_000, 7, 'Voice Legend', 0, 1],
    [2_000_000, 7, 'Voice Legend', 0, 1],
  ])('%d words: level %d %s', (words, level, name, remaining, progress) => {
    const info = getLevelInfo(words);
    expect(info).toMatchObject({ level, name, remaining });
    expect(info.progress).toBeCloseTo(progress, 9);
    expect(info.next === null).toBe(level === 7);
  });
  it('figures', () => {
    expect(cardFigures(stats(600, 300), null)).toMatchObject({ wpm: 120, savedSeconds: 600, sessions: 12, streak: 4, name: 'Builder' });
    expect(cardFigures(null, null)).toMatchObject({ words: 0, wpm: 0, savedSeconds: 0, level: { level: 1 } });
    expect(cardFigures(stats(10, 600), null).savedSeconds).toBe(0);
  });
  it.each([
    [0.4, '0s'],
    [42.4, '42s'],
    [60, '1m'],
    [600, '10m'],
    [61.5, '1m 2s'],
    [3600, '1h'],
    [3720, '1h 2m'],
    [7199, '1h 59m'],
  ])('duration %d s is %s', (t, text) => {
    expect(formatDuration(t)).toBe(text);
  });
  it.each([
    [{ firstName: '  Ada ', email: 'x@y.z' }, 'Ada'],
    [{ firstName: '   ', email: 'jane.doe@example.com' }, 'Jane.doe'],
    [{ email: 'bob@example.com' }, 'Bob'],
    [null, 'Builder'],
  ])('display name of %j', (user, name) => {
    expect(getDisplayName(user)).toBe(name);
  });
  it('share text with and without words', () => {
    const none = shareText(cardFigures(null, null)).split('\n');
    expect(none).toHaveLength(7);
    expect(none[0]).toBe('The keyboard is optional now.');
    const some = shareText(cardFigures(stats(600, 300), null), 'en-US').split('\n');
    expect(some).toHaveLength(8);
    expect(some[0]).toBe('600 words. Zero keystrokes.');
    expect(some[4]).toBe('120 WPM. 10m of typing reclaimed.');
    expect(shareText(cardFigures(stats(600, 0), null), 'en-US').split('\n')[4]).toBe('15m of typing reclaimed.');
  });
  it('truncate finds the longest prefix that fits', () => {
    const measure = (s: string) => [...s].length * 10;
    expect(truncate(measure, 'short', 100)).toBe('short');
    expect(truncate(measure, 'abcdefghijklmnop', 100)).toBe('abcdefghi…');
    expect(measure(truncate(measure, 'x'.repeat(500), 968))).toBeLessThanOrEqual(968);
  });
});

describe('dictionary rules', () => {
  it.each([
    ['AI', true],
    ['SQL', true],
    ['C3PO', true],
    ['JSON', false],
    ['Ai', false],
    ['ai', false],
    ['ÉTÉ', true],
    ['123', false],
    ['', false],
  ])('acronym %s', (phrase, expected) => {
    expect(isShortAcronym(phrase)).toBe(expected);
  });
  it('aliases are trimmed, deduplicated exactly, case kept', () => {
    expect(aliasList('kube\n  kube  \n\nKube')).toEqual(['kube', 'Kube']);
  });
  it('preview highlights whole characters after multi-byte text', () => {
    const text = 'café 🙂 kubernetes ok';
    const start = new TextEncoder().encode('café 🙂 ').length;
    const end = start + 'kubernetes'.length;
    const change = { ruleId: 'r', sourceStart: 0, sourceEnd: 1, outputStart: start, outputEnd: end, original: 'cube', replacement: 'kubernetes' };
    expect(previewSegments(text, [change]).map((s) => [s.text, s.change !== null])).toEqual([
      ['café 🙂 ', false],
      ['kubernetes', true],
      [' ok', false],
    ]);
  });
  it('a word draft rule reuses the saved alias rule or guesses case for a new one', () => {
    const term = { ...blankWord(), id: 't1', preferredSpelling: 'Kubernetes' };
    const saved = { ...blankCorrection(), id: 'r1', termId: 't1', original: 'cube', caseSensitive: true };
    expect(wordDraftRule(term, 'cube', [saved])).toMatchObject({ id: 'r1', caseSensitive: true, replacement: 'Kubernetes', name: 'cube' });
    expect(wordDraftRule(term, 'AI', [saved])).toMatchObject({ id: '', caseSensitive: true, original: 'AI' });
    expect(wordDraftRule(term, '', [])).toMatchObject({ name: 'Kubernetes' });
  });
  it('conflict descriptions', () => {
    const profiles = [{ id: 'p1', name: 'Editors' }];
    expect(describeEntity(null, profiles)).toEqual([['Status', 'Deleted']]);
    expect(describeEntity({ kind: 'term', deleted: true, data: null }, profiles)).toEqual([['Status', 'Deleted']]);
    expect(
      describeEntity(
        { kind: 'rule', deleted: false, data: { name: 'n', original: 'kube', replacement: 'Kube', caseSensitive: false, protectStructuredText: true, matchMode: 'normalizedPhrase', enabled: true, scope: { language: null, profileId: 'gone' } } },
        profiles,
      ),
    ).toEqual([
      ['Rule name', 'n'],
      ['Misheard phrase', 'kube'],
      ['Preferred spelling', 'Kube'],
      ['Match capitalization', 'Off'],
      ['Protect links and code', 'On'],
      ['Spacing', 'Allow repeated spaces'],
      ['Enabled', 'On'],
      ['Language', 'All languages'],
      ['Applications', 'Application profile'],
    ]);
    expect(describeEntity({ kind: 'term', deleted: false, data: { preferredSpelling: 'Kube', category: null, recognitionHint: true, scope: { language: 'en', profileId: 'p1' } } }, profiles)).toEqual([
      ['Preferred spelling', 'Kube'],
      ['Recognition hint', 'On'],
      ['Language', 'en'],
      ['Applications', 'Editors'],
    ]);
    expect(describeEntity({ kind: 'rule', deleted: false, data: { matchMode: 'literal' } }, profiles)).toEqual([['Spacing', 'Exact']]);
  });
  it('bulk deletion takes the words, their aliases and the chosen corrections', () => {
    const snapshot = {
      ...EMPTY_LOCAL_LIBRARY,
      terms: [{ ...blankWord(), id: 't1' }, { ...blankWord(), id: 't2' }],
      rules: [{ ...blankCorrection(), id: 'r1', termId: 't1' }, { ...blankCorrection(), id: 'r2' }, { ...blankCorrection(), id: 'r3', termId: 't2' }],
    };
    expect(deletionFor(new Set(['t1', 'r2']), snapshot as never)).toEqual({ ids: ['t1', 'r1', 'r2'], words: 1, corrections: 2 });
  });
  it('review badge counts pending suggestions and paused legacy rules only', () => {
    const snapshot = {
      ...EMPTY_LOCAL_LIBRARY,
      suggestions: [{ state: 'pending' }, { state: 'pending' }, { state: 'snoozed' }],
      rules: [
        { ...blankCorrection(), id: 'a', enabled: false, provenance: 'legacy-auto' },
        { ...blankCorrection(), id: 'b', enabled: false, provenance: 'manual' },
        { ...blankCorrection(), id: 'c', enabled: true, provenance: 'legacy-auto' },
      ],
    };
    expect(reviewCount(snapshot as never)).toBe(3);
  });
  it('paging', () => {
    expect(lastPageIndex(0)).toBe(0);
    expect(lastPageIndex(50)).toBe(0);
    expect(lastPageIndex(51)).toBe(1);
    expect(pagerText(1, 51)).toBe('51–51 of 51');
    expect(pagerText(0, 120)).toBe('1–50 of 120');
  });
  it.each([
    ['words.CSV', 'csv'],
    ['a.csv', 'csv'],
    ['notes.txt', 'json'],
    ['backup.json', 'json'],
  ])('file %s is read as %s', (name, format) => {
    expect(formatForFile(name)).toBe(format);
  });
});

describe('engine card', () => {
  it.each([
    ['verifying', false, 'Verifying model files...'],
    ['verifying', true, 'Checking cloud access...'],
    ['loading', false, 'Loading model into memory...'],
    ['waiting_for_recording', false, 'Ready — switching after this dictation finishes...'],
    ['downloading', false, 'Downloading model...'],
    ['committing', false, 'Activating engine...'],
    ['draining', false, 'Finishing model cleanup...'],
    [null, false, 'Starting engine switch...'],
    ['other', true, 'Starting engine switch...'],
  ])('phase %s (cloud %s)', (phase, cloud, text) => {
    expect(switchPhaseLabel(phase, cloud)).toBe(text);
  });
  it('download percent', () => {
    expect(operationPercent({ downloaded: 5, total: 0 })).toBe(0);
    expect(operationPercent({ downloaded: 150, total: 100 })).toBe(100);
    expect(operationPercent({ downloaded: 25, total: 100 })).toBe(25);
    expect(operationPercent(null)).toBe(0);
  });
});

describe('onboarding', () => {
  it('press tracker pairs a stop with its own start only', () => {
    const t = new PressTracker();
    expect(t.stop('a')).toBe(false);
    t.start('a');
    expect(t.stop('b')).toBe(false);
    expect(t.stop('a')).toBe(true);
    expect(t.stop('a')).toBe(false);
    t.start('');
    expect(t.stop('')).toBe(false);
  });
  it.each([
    ['parakeet-v3', 'Parakeet v3'],
    ['distil-large-v3.5', 'Distil Large v3.5'],
    ['large_v3_turbo', 'Large v3 Turbo'],
  ])('model %s reads %s', (id, text) => {
    expect(prettyModel(id)).toBe(text);
  });
  it('initial choice', () => {
    expect(initialChoice('Alt', 'Control+Alt', 'Alt', shortcutsEquivalent)).toBe('single');
    expect(initialChoice('Alt+Control', 'Control+Alt', 'AltRight', shortcutsEquivalent)).toBe('recommended');
    expect(initialChoice('F9', 'Control+Alt', 'AltRight', shortcutsEquivalent)).toBe('custom');
    expect(initialChoice(null, 'Control+Alt', null, shortcutsEquivalent)).toBe('recommended');
  });
});

describe('settings', () => {
  it.each([
    ['voice', 'voice'],
    ['about', 'about'],
    ['sound', 'general'],
    [null, 'general'],
  ])('stored tab %s opens %s', (stored, tab) => {
    expect(readStoredTab(() => stored)).toBe(tab);
  });
  it('unreadable storage opens General', () => {
    expect(
      readStoredTab(() => {
        throw new Error('denied');
      }),
    ).toBe('general');
  });
  it.each([
    [null, true, 'Reinitializing microphone capture…'],
    [null, false, 'Loading microphones…'],
    [mic({ using_fallback_profile: true, preferred_device_name: 'Yeti' }), false, 'Yeti not found — using System Default.'],
    [mic({ using_fallback_input: true, active_device_is_default: false }), false, 'Configured microphone not found — using USB Mic.'],
    [mic({ preferred_device_name: 'Yeti', preferred_device_available: false }), false, 'Primary microphone no longer detected. Choose another, or set a backup below.'],
    [mic({ fallback_device_name: 'Cam', fallback_device_available: false }), false, 'Active: USB Mic (Default). Backup microphone missing — system default will stand in.'],
    [mic({ active_device_name: null }), false, 'Active: Unavailable'],
    [null, false, 'Could not read your microphones. Use Refresh microphones to try again.', true],
    [mic(), false, 'Active: USB Mic (Default)', true],
  ] as [unknown, boolean, string, boolean?][])('microphone status %#', (state, saving, text, unreadable) => {
    expect(microphoneStatus(state as never, saving, unreadable).text).toBe(text);
  });
});
