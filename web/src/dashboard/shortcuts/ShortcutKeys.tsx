import { Fragment } from 'react';
import { cn } from '../../ui/cn';
import { Kbd } from '../blocks';
import { shortcutSegments } from './keys';

/** A shortcut as key chips, or a faint "Not set". */
export function ShortcutKeys({ shortcut, size = 'default' }: { shortcut: string | null | undefined; size?: 'default' | 'lg' }) {
  const labels = shortcutSegments(shortcut);
  const chip = size === 'lg' ? 'h-8 min-w-8 px-2 text-body' : 'h-6 min-w-6 text-caption';
  if (labels.length === 0) {
    return <span className={cn('inline-flex items-center rounded-full bg-chip-fill px-2.5 text-text-faint', chip)}>Not set</span>;
  }
  return (
    <span className="inline-flex items-center gap-1" data-shortcut={labels.join('+')}>
      {labels.map((label, i) => (
        <Fragment key={i}>
          {i > 0 && <span className="text-caption text-text-faint">+</span>}
          <Kbd className={chip}>{label}</Kbd>
        </Fragment>
      ))}
    </span>
  );
}
