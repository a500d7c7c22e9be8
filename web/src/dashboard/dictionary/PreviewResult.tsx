/** A dictionary preview: the output with every replaced span highlighted. */
import type { VocabularyPreview } from '../../native/dictionary';
import { plural, previewSegments } from './dictionaryText';

export function PreviewResult({ preview }: { preview: VocabularyPreview }) {
  const segments = previewSegments(preview.text, preview.changes);
  const n = preview.changes.length;
  return (
    <div aria-live="polite" className="rounded-row border border-block-stroke bg-chip-fill p-2.5" data-testid="preview-result">
      <p dir="auto" className="text-body wrap-anywhere whitespace-pre-wrap">
        {segments.map((segment, i) =>
          segment.change ? (
            <mark key={i} title={`${segment.change.original} → ${segment.change.replacement}`} className="rounded-chip bg-brand/25 px-0.5 text-text-primary">
              {segment.text}
            </mark>
          ) : (
            <span key={i}>{segment.text}</span>
          ),
        )}
      </p>
      <p className="mt-1.5 text-caption text-text-secondary">
        {n} {plural(n, 'change', 'changes')} · revision {preview.revision}
      </p>
      {preview.warnings.map((warning, i) => (
        <p key={i} className="text-caption wrap-anywhere text-warning">
          {warning}
        </p>
      ))}
    </div>
  );
}
