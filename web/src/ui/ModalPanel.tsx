/**
 * A window-covering modal layer with a panel in its centre: it takes the
 * focus, keeps Tab inside, and makes everything behind it inert to the
 * pointer, the keyboard and assistive technology; only the window's
 * title band stays pressable above it. Nothing but its owner closes it
 * (no Escape, no click outside).
 */
import * as DialogPrimitive from '@radix-ui/react-dialog';
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { cn } from './cn';
import { tabStops, useFocusReturn } from './focus';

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

/**
 * Whether the element's content is taller than the element: it scrolls,
 * so the keyboard must be able to reach it. A callback ref, as the
 * element comes with the layer's portal, after the layer's first render.
 */
function useScrolls(content: unknown): [(element: HTMLElement | null) => void, boolean] {
  const [element, setElement] = useState<HTMLElement | null>(null);
  const [scrolls, setScrolls] = useState(false);
  useLayoutEffect(() => {
    if (!element) return;
    const measure = () => setScrolls(element.scrollHeight > element.clientHeight);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [element, content]);
  return [setElement, scrolls];
}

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
  const content = useRef<HTMLDivElement>(null);
  const [textRef, textScrolls] = useScrolls(description);
  return (
    <DialogPrimitive.Root open modal>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className={cn('fixed inset-0 animate-scrim-in', scrimClassName, layerClassName)} />
        <DialogPrimitive.Content
          ref={content}
          role={role}
          onOpenAutoFocus={(event) => {
            focus.remember();
            // The layer's action has the focus, so Enter does what it offers,
            // even when a long text before it scrolls and takes a Tab stop.
            const action = content.current && tabStops(content.current).find((el) => !el.closest('[data-modal-text]'));
            if (!action) return;
            event.preventDefault();
            action.focus();
          }}
          onCloseAutoFocus={focus.giveBack}
          onEscapeKeyDown={keepOpen}
          onPointerDownOutside={keepOpen}
          onInteractOutside={keepOpen}
          className={cn(
            'fixed top-1/2 left-1/2 -translate-x-1/2 -translate-y-1/2 animate-surface-in outline-hidden',
            // However long its text, the panel stays inside the window and
            // below the title band; the text scrolls within it.
            'max-h-[calc(100dvh-2*var(--band-height))] [&>*]:shrink-0',
            'rounded-panel border border-panel-stroke bg-pane text-text-primary shadow-(--shadow-overlay)',
            layerClassName,
            className,
          )}
        >
          <DialogPrimitive.Title className={titleClassName}>{title}</DialogPrimitive.Title>
          <DialogPrimitive.Description
            ref={textRef}
            data-modal-text
            tabIndex={textScrolls ? 0 : undefined}
            className={cn('min-h-0 shrink! overflow-y-auto wrap-anywhere', descriptionClassName)}
          >
            {description}
          </DialogPrimitive.Description>
          {children}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
