export type Tone = 'neutral' | 'primary' | 'info' | 'success' | 'warning' | 'danger';

export const TONE_TEXT: Record<Tone, string> = {
  neutral: 'text-text-secondary',
  primary: 'text-brand',
  info: 'text-info',
  success: 'text-success',
  warning: 'text-warning',
  danger: 'text-danger',
};

export const TONE_DOT: Record<Tone, string> = {
  neutral: 'bg-status-idle',
  primary: 'bg-brand',
  info: 'bg-info',
  success: 'bg-success',
  warning: 'bg-warning',
  danger: 'bg-danger',
};
