/**
 * Dictations, one row each: open one to compare what was recognised with
 * what was delivered, correct it (and remember the correction as a
 * dictionary rule), copy it or delete it. A failed save keeps the draft.
 */
import { Check, Copy, Pencil, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { dictionaryClient } from '../../native/dictionary';
import { refreshHistoryData } from '../../stores/history';
import type { HistoryRecord } from '../../native/records';
import { Button } from '../../ui/Button';
import { Card, EmptyState, Input, Phrases } from '../blocks';
import { useFocusBackAfter } from '../../ui/focus';
import { correctionSpan } from './correctionSpan';

export const CORRECTION_LIMIT = 30_000;
export const PHRASE_LIMIT = 255;
export const COPIED_MARK_MS = 2000;

export const TEXTS = {
  phraseMismatch: 'Choose the exact misheard phrase from this dictation and its preferred spelling.',
  saveFailed: 'Could not save this correction. Your draft is kept. Refresh history if this dictation changed in another window, then try again.',
  copyFailed: 'Could not copy text. Select the transcript and copy it manually.',
};

interface DictionaryChange {
  original: string;
  replacement: string;
  ruleId: string;
}

const shownText = (record: HistoryRecord) => (typeof record.corrected_text === 'string' && record.corrected_text !== '' ? record.corrected_text : record.text);
const hasCorrection = (record: HistoryRecord) => typeof record.corrected_text === 'string' && record.corrected_text !== '';

function dictionaryTrace(record: HistoryRecord): DictionaryChange[] {
  const trace = record.dictionary_trace;
  if (!Array.isArray(trace)) return [];
  return trace.filter(
    (c): c is DictionaryChange =>
      typeof c === 'object' && c !== null && typeof c.original === 'string' && typeof c.replacement === 'string' && typeof c.ruleId === 'string',
  );
}

function localDateTime(timestamp: string): string {
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? timestamp : date.toLocaleString();
}

export interface HistoryListProps {
  records: HistoryRecord[];
  loading: boolean;
  onDelete: (id: string) => void;
  focusRecordId?: string | null;
  focusRequestKey?: number;
  editOnFocus?: boolean;
}

interface Edit {
  id: string;
  draft: string;
  base: string;
  remember: boolean;
  phrase: string;
  spelling: string;
  sourceStart: number;
}

export function HistoryList({ records, loading, onDelete, focusRecordId = null, focusRequestKey = 0, editOnFocus = false }: HistoryListProps) {
  const [expanded, setExpanded] = useState<string | null>(null);
  const [edit, setEdit] = useState<Edit | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const actedOnKey = useRef(0);

  useEffect(() => () => {
    if (copyTimer.current !== null) clearTimeout(copyTimer.current);
  }, []);

  const startEditing = (record: HistoryRecord) => {
    const base = shownText(record);
    setExpanded(record.id);
    setEdit({ id: record.id, draft: base, base, remember: false, phrase: '', spelling: '', sourceStart: 0 });
    setError(null);
  };

  // A focus request from the dashboard acts once per request key.
  useEffect(() => {
    if (!focusRecordId || focusRequestKey === actedOnKey.current) return;
    const record = records.find((r) => r.id === focusRecordId);
    if (!record) return;
    actedOnKey.current = focusRequestKey;
    if (editOnFocus) startEditing(record);
    else setExpanded(record.id);
  }, [records, focusRecordId, focusRequestKey, editOnFocus]);

  // An edit of a record that left the list goes with it.
  const editing = edit && records.some((r) => r.id === edit.id) ? edit : null;
  useEffect(() => {
    if (edit && !editing) setEdit(null);
  }, [edit, editing]);

  // A saved or cancelled correction takes its field and buttons away: the
  // focus goes back to the record's "Correct dictation".
  const list = useRef<HTMLDivElement>(null);
  const lastEdited = useRef<string | null>(null);
  if (editing) lastEdited.current = editing.id;
  useFocusBackAfter(editing !== null, () =>
    lastEdited.current === null ? null : list.current?.querySelector<HTMLElement>(`[data-record="${CSS.escape(lastEdited.current)}"] [data-correct]`),
  );

  const changeDraft = (draft: string) => {
    if (!edit) return;
    const span = correctionSpan(edit.base, draft);
    setEdit({ ...edit, draft, phrase: span.source, spelling: span.replacement, sourceStart: span.sourceStart });
  };

  const save = async () => {
    if (!editing || saving || editing.draft === editing.base || editing.draft.trim() === '') return;
    const { id, base, draft, remember, phrase, spelling, sourceStart } = editing;
    if (remember && (phrase.trim() === '' || spelling.trim() === '' || sourceStart < 0 || base.slice(sourceStart, sourceStart + phrase.length) !== phrase)) {
      setError(TEXTS.phraseMismatch);
      return;
    }
    setSaving(true);
    setError(null);
    try {
      await dictionaryClient.correctHistory({
        id,
        operationId: crypto.randomUUID(),
        expectedText: base,
        correctedText: draft,
        remember: remember ? { source: phrase, replacement: spelling, sourceStart } : null,
      });
      // The list shows the corrected text before its buttons are usable
      // again: a new edit must start from it, not from the text just replaced.
      // The field goes with them, so the focus returns to a usable button.
      await refreshHistoryData();
      setSaving(false);
      setEdit(null);
    } catch (failure) {
      console.error('Failed to save the correction:', failure);
      setError(TEXTS.saveFailed);
    } finally {
      setSaving(false);
    }
  };

  const onFieldKey = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' || event.shiftKey) return;
    event.preventDefault();
    void save();
  };

  const copy = async (record: HistoryRecord) => {
    try {
      await navigator.clipboard.writeText(shownText(record));
      setCopied(record.id);
      if (copyTimer.current !== null) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => {
        copyTimer.current = null;
        setCopied(null);
      }, COPIED_MARK_MS);
    } catch (failure) {
      console.error('Failed to copy the transcription:', failure);
      setError(TEXTS.copyFailed);
    }
  };

  if (records.length === 0) {
    if (loading) {
      return (
        <Card aria-label="Loading history" aria-busy className="flex flex-col divide-y divide-separator">
          {[0, 1, 2].map((row) => (
            <div key={row} className="h-14 animate-pulse bg-chip-fill/40" />
          ))}
        </Card>
      );
    }
    return (
      <EmptyState
        title="Nothing shipped yet"
        description="Dictate in any app. Open a take here to correct its text and remember a preferred word."
      />
    );
  }

  return (
    <div className="flex flex-col gap-2">
      {error && (
        <div role="alert" className="rounded-card border border-destructive/30 bg-destructive/10 px-3 py-2 text-caption text-danger">
          {error}
        </div>
      )}
      <Card ref={list} className="flex flex-col divide-y divide-separator" data-testid="history-list">
        {records.map((record) => {
          const isExpanded = expanded === record.id;
          const isEditing = editing?.id === record.id;
          const trace = dictionaryTrace(record);
          return (
            <div key={record.id} data-record={record.id} className="px-3 py-2">
              <div className="flex items-center gap-2">
                <button
                  type="button"
                  aria-expanded={isExpanded}
                  onClick={() => setExpanded(isExpanded ? null : record.id)}
                  className="min-w-0 flex-1 cursor-pointer text-left"
                >
                  <div dir="auto" className="truncate text-body">
                    {shownText(record)}
                  </div>
                  <div className="text-caption text-text-faint">
                    {localDateTime(record.timestamp)}
                    {' · '}
                    {record.word_count}
                    {' words'}
                    {hasCorrection(record) && ' · Corrected'}
                  </div>
                </button>
                <Button variant="ghost" size="icon-sm" aria-label="Correct dictation" data-correct disabled={saving} onClick={() => startEditing(record)} className="[&_svg]:size-3.5">
                  <Pencil />
                </Button>
                <Button variant="ghost" size="icon-sm" aria-label="Copy text" onClick={() => void copy(record)} className="[&_svg]:size-3.5">
                  {copied === record.id ? <Check data-copied /> : <Copy />}
                </Button>
                <Button variant="ghost" size="icon-sm" aria-label="Delete transcription" disabled={saving} onClick={() => onDelete(record.id)} className="[&_svg]:size-3.5">
                  <Trash2 />
                </Button>
              </div>
              {isExpanded && (
                <div className="mt-2 flex flex-col gap-2 pb-1">
                  <TextBlock label="Original recognition" text={record.raw_text ?? record.text} />
                  <TextBlock label="Delivered text" text={record.text} />
                  {hasCorrection(record) && !isEditing && <TextBlock label="My correction" text={record.corrected_text as string} />}
                  {trace.length > 0 && (
                    <details className="text-caption text-text-secondary">
                      <summary className="cursor-pointer">{'Dictionary changes · revision' + ' ' + String(record.dictionary_revision ?? '')}</summary>
                      <ul className="mt-1 flex flex-col gap-0.5 pl-3">
                        {trace.map((change, i) => (
                          <li key={i}>
                            <Phrases phrases={[change.original, change.replacement]} />
                            {' '}
                            {'(rule '}
                            {change.ruleId}
                            {')'}
                          </li>
                        ))}
                      </ul>
                    </details>
                  )}
                  {isEditing && editing && (
                    <div className="flex flex-col gap-2">
                      <label className="flex flex-col gap-1 text-caption text-text-secondary">
                        My correction
                        <textarea
                          // Opening a correction is asking to type it.
                          autoFocus
                          dir="auto"
                          aria-label="My correction"
                          value={editing.draft}
                          maxLength={CORRECTION_LIMIT}
                          disabled={saving}
                          onChange={(event) => changeDraft(event.target.value)}
                          onKeyDown={onFieldKey}
                          className="min-h-24 resize-y rounded-row border border-block-stroke bg-chip-fill p-2.5 text-body text-text-primary outline-none focus:border-brand focus:ring-2 focus:ring-(--focus-ring) disabled:opacity-45"
                        />
                      </label>
                      <label className="flex items-center gap-2 text-caption">
                        <input
                          type="checkbox"
                          checked={editing.remember}
                          disabled={saving}
                          onChange={(event) => setEdit({ ...editing, remember: event.target.checked })}
                        />
                        Remember this correction for future dictations
                      </label>
                      {editing.remember && (
                        <div className="flex flex-col gap-2">
                          <div className="grid grid-cols-2 gap-2">
                            <label className="flex flex-col gap-1 text-caption text-text-secondary">
                              Misheard phrase
                              <Input
                                dir="auto"
                                value={editing.phrase}
                                maxLength={PHRASE_LIMIT}
                                disabled={saving}
                                onKeyDown={onFieldKey}
                                onChange={(event) => setEdit({ ...editing, phrase: event.target.value, sourceStart: editing.base.indexOf(event.target.value) })}
                              />
                            </label>
                            <label className="flex flex-col gap-1 text-caption text-text-secondary">
                              Preferred spelling
                              <Input
                                dir="auto"
                                value={editing.spelling}
                                maxLength={PHRASE_LIMIT}
                                disabled={saving}
                                onKeyDown={onFieldKey}
                                onChange={(event) => setEdit({ ...editing, spelling: event.target.value })}
                              />
                            </label>
                          </div>
                          <p className="text-caption text-text-faint">Review the phrase before remembering it. This creates an explicit dictionary rule.</p>
                        </div>
                      )}
                      <div className="flex flex-wrap items-center gap-2">
                        <Button
                          size="sm"
                          disabled={saving || editing.draft === editing.base || editing.draft.trim() === ''}
                          onClick={() => void save()}
                        >
                          {saving ? 'Saving…' : 'Save correction'}
                        </Button>
                        <Button size="sm" variant="ghost" disabled={saving} onClick={() => setEdit(null)}>
                          Cancel
                        </Button>
                        <span className="text-caption text-text-faint">Saves to history. Copy the corrected text when you need it.</span>
                      </div>
                    </div>
                  )}
                </div>
              )}
            </div>
          );
        })}
      </Card>
    </div>
  );
}

function TextBlock({ label, text }: { label: string; text: string }) {
  return (
    <div>
      <div className="text-eyebrow tracking-wider text-text-faint uppercase">{label}</div>
      <div dir="auto" className="text-body wrap-anywhere whitespace-pre-wrap">
        {text}
      </div>
    </div>
  );
}
