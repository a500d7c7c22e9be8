/** An accessible two-state switch, shared by the settings and the dictionary tools. */
import { cn } from '../../ui/cn';

export interface SwitchProps {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
  size?: 'sm' | 'default';
  'aria-label'?: string;
  id?: string;
}

export function Switch({ checked, onCheckedChange, disabled, size = 'default', id, ...rest }: SwitchProps) {
  const small = size === 'sm';
  return (
    <button
      type="button"
      role="switch"
      id={id}
      aria-checked={checked}
      aria-label={rest['aria-label']}
      disabled={disabled}
      data-state={checked ? 'checked' : 'unchecked'}
      onClick={() => onCheckedChange(!checked)}
      className={cn(
        'relative inline-flex shrink-0 cursor-pointer items-center rounded-full border border-transparent transition-[color,background-color,border-color] duration-(--dur-state)',
        'outline-hidden focus-visible:outline-1 focus-visible:outline-solid focus-visible:outline-brand disabled:cursor-default disabled:opacity-45',
        small ? 'h-4 w-7' : 'h-5 w-9',
        checked ? 'bg-primary' : 'bg-chip-fill ring-1 ring-block-stroke',
      )}
    >
      <span
        className={cn(
          'pointer-events-none block rounded-full bg-white shadow transition-transform duration-(--dur-state)',
          small ? 'size-3' : 'size-4',
          checked ? (small ? 'translate-x-3.5' : 'translate-x-[18px]') : 'translate-x-0.5',
        )}
      />
    </button>
  );
}

export default Switch;
