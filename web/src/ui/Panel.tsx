import type { HTMLAttributes } from 'react';
import { cn } from './cn';

export function Panel({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn('rounded-panel border border-panel-stroke bg-pane text-text-primary', className)} {...props} />;
}
