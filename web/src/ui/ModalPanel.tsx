/**
 * A window-covering modal layer with a panel in its centre: it takes the
 * focus, keeps Tab inside, and makes everything behind it inert to the
 * pointer, the keyboard and assistive technology; only the window's
 * title band stays pressable above it. Nothing but its owner closes it
 * (no Escape, no click outside).
 */
import * as DialogPrimitive from '@radix-ui/react-dialog';
import type { ReactNode } from 'react';
import { cn } from './cn';
import { useFocusReturn } from './focus';

export interface ModalPanelProps {
  title: ReactNode;
  description: ReactNode;
  /** "alertdialog" for a gate the user must act on. */
  role?: 'dialog' | 'alertdialog';
  /** The scrim's classes (its colour) and the layer's stacking order. */
  scrimClassName: string;
  layerClassName: string;
  className?: string;
  children?: ReactNode;
  titleClassName?: string;
  descriptionClassName?: string;
}

const keepOpen = (event: Event) => event.preventDefault();

export function ModalPanel({
  title,
  description,
  role = 'dialog',
  scrimClassName,
  layerClassName,
  className,
  children,
  titleClassName,
  descriptionClassName,
}: ModalPanelProps) {
  // The layer goes when its owner is satisfied (signed in, updated): the
  // focus goes back to the page, never to nowhere.
  const focus = useFocusReturn();
  return (
    <DialogPrimitive.Root open modal>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className={cn('fixed inset-0 animate-scrim-in', scrimClassName, layerClassName)} />
        <DialogPrimitive.Content
          role={role}
          onOpenAutoFocus={focus.remember}
          onCloseAutoFocus={focus.giveBack}
          onEscapeKeyDown={keepOpen}
          onPointerDownOutside={keepOpen}
          onInteractOutside={keepOpen}
          className={cn(
            'fixed top-1/2 left-1/2 -translate-x-1/2 -translate-y-1/2 animate-surface-in outline-hidden',
            'rounded-panel border border-panel-stroke bg-pane text-text-primary shadow-(--shadow-overlay)',
            layerClassName,
            className,
          )}
        >
          <DialogPrimitive.Title className={titleClassName}>{title}</DialogPrimitive.Title>
          <DialogPrimitive.Description className={descriptionClassName}>{description}</DialogPrimitive.Description>
          {children}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
