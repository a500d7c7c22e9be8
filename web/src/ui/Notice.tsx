import { AlertCircle, AlertTriangle, CheckCircle2, Info, X } from 'lucide-react';
import type { ReactNode } from 'react';
import { cn } from './cn';
import { TONE_TEXT, type Tone } from './tones';

const DEFAULT_ICONS: Record<Tone, ReactNode> = {
  neutral: <Info />,
  primary: <Info />,
  info: <Info />,
  success: <CheckCircle2 />,
  warning: <AlertTriangle />,
  danger: <AlertCircle />,
};

export interface NoticeProps {
  tone?: Tone;
  title?: ReactNode;
  body: ReactNode;
  action?: ReactNode;
  icon?: ReactNode | null;
  onDismiss?: () => void;
  dismissLabel?: string;
  className?: string;
}

export function Notice({ tone = 'info', title, body, action, icon, onDismiss, dismissLabel = 'Dismiss', className }: NoticeProps) {
  const shown = icon === undefined ? DEFAULT_ICONS[tone] : icon;
  return (
    <div
      role={tone === 'danger' ? 'alert' : 'status'}
      className={cn(
        'flex items-start gap-2.5 rounded-card border px-3 py-2.5',
        tone === 'danger' ? 'border-destructive/30 bg-destructive/10' : 'border-block-stroke bg-block-fill',
        className,
      )}
    >
      {shown !== null && <span className={cn('mt-px shrink-0 [&_svg]:size-4', TONE_TEXT[tone])}>{shown}</span>}
      <div className="min-w-0 flex-1 wrap-anywhere">
        {title && <div className="text-row-title font-semibold text-text-primary">{title}</div>}
        <div className="text-caption text-text-secondary">{body}</div>
      </div>
      {action && <div className="shrink-0 self-center">{action}</div>}
      {onDismiss && (
        <button
          type="button"
          aria-label={dismissLabel}
          onClick={onDismiss}
          className="shrink-0 cursor-pointer rounded-chip p-0.5 text-text-faint hover:bg-hover-fill hover:text-text-primary [&_svg]:size-3.5"
        >
          <X />
        </button>
      )}
    </div>
  );
}
