/**
 * The layout and dialog pieces every dashboard page is built from. The
 * pages loaded as chunks of their own take them from here.
 */
import * as DialogPrimitive from '@radix-ui/react-dialog';
import * as MenuPrimitive from '@radix-ui/react-dropdown-menu';
import { X } from 'lucide-react';
import { Fragment, forwardRef, type ComponentPropsWithoutRef, type HTMLAttributes, type InputHTMLAttributes, type ReactNode, type RefObject } from 'react';
import { Button } from '../ui/Button';
import { cn } from '../ui/cn';
import { useFocusReturn } from '../ui/focus';
import { keepOpenForWindowBand } from '../ui/windowBand';

export const Card = forwardRef<HTMLDivElement, HTMLAttributes<HTMLDivElement>>(function Card({ className, ...props }, ref) {
  return <div ref={ref} className={cn('rounded-card border border-block-stroke bg-block-fill text-text-primary', className)} {...props} />;
});
Card.displayName = 'Card';

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function Input({ className, ...props }, ref) {
  return (
    <input
      ref={ref}
      className={cn(
        'h-8 w-full rounded-row border border-block-stroke bg-chip-fill px-2.5 text-body text-text-primary outline-none placeholder:text-text-faint',
        'focus:border-brand focus:ring-2 focus:ring-(--focus-ring) disabled:opacity-45',
        className,
      )}
      {...props}
    />
  );
});
Input.displayName = 'Input';

export function Kbd({ className, ...props }: HTMLAttributes<HTMLElement>) {
  return (
    <kbd
      className={cn(
        'inline-flex h-5 min-w-5 items-center justify-center rounded-chip border border-block-stroke bg-chip-fill px-1.5 font-mono text-caption font-medium text-text-primary tabular-nums',
        className,
      )}
      {...props}
    />
  );
}

/**
 * Text the user wrote: a word, or a correction's phrases joined by an
 * arrow. Each phrase takes its direction from its own text (Hebrew reads
 * right to left with its punctuation at its end); the arrow and the line
 * around them keep the interface's direction.
 */
export function Phrases({ phrases }: { phrases: readonly string[] }) {
  return phrases.map((phrase, i) => (
    <Fragment key={i}>
      {i > 0 && ' → '}
      <span dir="auto">{phrase}</span>
    </Fragment>
  ));
}

export function DashboardPage({ className, ...props }: HTMLAttributes<HTMLElement>) {
  return <section className={cn('flex w-full animate-surface-in flex-col gap-4', className)} {...props} />;
}

export function DashboardPageHeader({
  icon,
  title,
  description,
  actions,
  className,
}: {
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  className?: string;
}) {
  return (
    <header className={cn('flex flex-col gap-3 pt-1 sm:flex-row sm:items-start sm:justify-between', className)}>
      <div className="min-w-0">
        <div className="flex items-center gap-2">
          {icon && <span className="text-text-secondary [&_svg]:size-[18px]">{icon}</span>}
          <h1 className="text-display font-semibold">{title}</h1>
        </div>
        {description && <p className="mt-0.5 text-caption text-text-secondary">{description}</p>}
      </div>
      {actions && <div className="flex shrink-0 items-center gap-2">{actions}</div>}
    </header>
  );
}

export function DashboardSectionHeader({
  icon,
  title,
  description,
  actions,
  className,
}: {
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  className?: string;
}) {
  return (
    <div className={cn('mb-2 flex items-center gap-2', className)}>
      {icon && <span className="text-text-secondary [&_svg]:size-4">{icon}</span>}
      <div className="min-w-0 flex-1">
        <h2 className="text-body font-semibold">{title}</h2>
        {description && <p className="text-caption text-text-secondary">{description}</p>}
      </div>
      {actions && <div className="flex shrink-0 items-center gap-2">{actions}</div>}
    </div>
  );
}

export function EmptyState({
  icon,
  title,
  description,
  action,
  className,
}: {
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  className?: string;
}) {
  return (
    <div className={cn('flex flex-col items-center py-10 text-center', className)}>
      {icon && <span className="mb-3 text-text-faint [&_svg]:size-7 [&_svg]:stroke-[1.25]">{icon}</span>}
      <p className="text-heading font-semibold text-text-secondary">{title}</p>
      {description && <p className="mt-1 max-w-sm text-caption text-text-faint">{description}</p>}
      {action && <div className="mt-4">{action}</div>}
    </div>
  );
}

// Dialogs.

export const Dialog = DialogPrimitive.Root;
export const DialogTrigger = DialogPrimitive.Trigger;
export const DialogClose = DialogPrimitive.Close;

export interface DialogContentProps extends ComponentPropsWithoutRef<typeof DialogPrimitive.Content> {
  showCloseButton?: boolean;
  /**
   * Where the focus goes when the dialog closes, for a dialog opened from
   * something that is gone by then (a menu item). Without it the focus goes
   * back to whatever had it when the dialog opened, or to the page's main
   * region when that is gone too.
   */
  returnFocus?: RefObject<HTMLElement | null>;
}

export const DialogContent = forwardRef<HTMLDivElement, DialogContentProps>(function DialogContent(
  { className, children, showCloseButton = true, returnFocus, onOpenAutoFocus, onCloseAutoFocus, onPointerDownOutside, ...props },
  ref,
) {
  // The primitive hands the focus back to its own trigger, and these dialogs
  // are opened by ordinary buttons: remember who had the focus instead.
  const focus = useFocusReturn(returnFocus);
  return (
    <DialogPrimitive.Portal>
      <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/50 data-[state=closed]:animate-scrim-out data-[state=open]:animate-scrim-in" />
      <DialogPrimitive.Content
        ref={ref}
        className={cn(
          'fixed top-1/2 left-1/2 z-50 flex w-[calc(100%-32px)] max-w-md -translate-x-1/2 -translate-y-1/2 flex-col gap-2.5',
          'rounded-panel border border-panel-stroke bg-pane p-4 text-text-primary shadow-(--shadow-overlay)',
          'data-[state=closed]:animate-surface-out data-[state=open]:animate-surface-in',
          className,
        )}
        onOpenAutoFocus={(event) => {
          focus.remember();
          onOpenAutoFocus?.(event);
        }}
        onCloseAutoFocus={(event) => {
          onCloseAutoFocus?.(event);
          if (!event.defaultPrevented) focus.giveBack(event);
        }}
        onPointerDownOutside={(event) => {
          keepOpenForWindowBand(event);
          onPointerDownOutside?.(event);
        }}
        {...props}
      >
        {children}
        {showCloseButton && (
          <DialogPrimitive.Close asChild>
            <Button variant="ghost" size="icon-sm" className="absolute top-2 right-2 size-7">
              <X />
              <span className="sr-only">Close</span>
            </Button>
          </DialogPrimitive.Close>
        )}
      </DialogPrimitive.Content>
    </DialogPrimitive.Portal>
  );
});

export const DialogTitle = forwardRef<HTMLHeadingElement, ComponentPropsWithoutRef<typeof DialogPrimitive.Title>>(function DialogTitle(
  { className, ...props },
  ref,
) {
  return <DialogPrimitive.Title ref={ref} className={cn('text-heading font-semibold', className)} {...props} />;
});

export const DialogDescription = forwardRef<HTMLParagraphElement, ComponentPropsWithoutRef<typeof DialogPrimitive.Description>>(
  function DialogDescription({ className, ...props }, ref) {
    return <DialogPrimitive.Description ref={ref} className={cn('text-caption text-text-secondary', className)} {...props} />;
  },
);

export interface ConfirmDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  variant?: 'default' | 'destructive';
  onConfirm: () => void;
  onCancel?: () => void;
  returnFocus?: RefObject<HTMLElement | null>;
}

export function ConfirmDialog({
  open,
  onOpenChange,
  title,
  description,
  confirmLabel = 'Confirm',
  cancelLabel = 'Cancel',
  variant = 'default',
  onConfirm,
  onCancel,
  returnFocus,
}: ConfirmDialogProps) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent showCloseButton={false} returnFocus={returnFocus}>
        <DialogTitle>{title}</DialogTitle>
        {description ? (
          <DialogDescription>{description}</DialogDescription>
        ) : (
          <DialogDescription className="sr-only">Confirm this action to continue.</DialogDescription>
        )}
        <div className="mt-1 flex justify-end gap-2">
          <Button
            variant="outline"
            onClick={() => {
              onCancel?.();
              onOpenChange(false);
            }}
          >
            {cancelLabel}
          </Button>
          <Button
            variant={variant === 'destructive' ? 'destructive' : 'default'}
            onClick={() => {
              onConfirm();
              onOpenChange(false);
            }}
          >
            {confirmLabel}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}

// Drop-down menus.

/**
 * A drop-down menu. Not modal: it holds the focus while open and closes on
 * Escape or a click outside, but leaves the page to assistive technology
 * (a menu is a popup of the page, not a layer over it).
 */
export function Menu(props: ComponentPropsWithoutRef<typeof MenuPrimitive.Root>) {
  return <MenuPrimitive.Root modal={false} {...props} />;
}
export const MenuTrigger = MenuPrimitive.Trigger;

export const MenuContent = forwardRef<HTMLDivElement, ComponentPropsWithoutRef<typeof MenuPrimitive.Content>>(function MenuContent(
  { className, sideOffset = 4, ...props },
  ref,
) {
  return (
    <MenuPrimitive.Portal>
      <MenuPrimitive.Content
        ref={ref}
        sideOffset={sideOffset}
        className={cn(
          'z-50 min-w-32 rounded-card border border-block-stroke bg-menu-plate p-1 text-text-primary shadow-(--shadow-lift)',
          'data-[state=open]:animate-surface-in',
          className,
        )}
        {...props}
      />
    </MenuPrimitive.Portal>
  );
});

export const MenuItem = forwardRef<HTMLDivElement, ComponentPropsWithoutRef<typeof MenuPrimitive.Item>>(function MenuItem(
  { className, ...props },
  ref,
) {
  return (
    <MenuPrimitive.Item
      ref={ref}
      className={cn(
        'flex h-[30px] cursor-pointer items-center gap-2 rounded-row px-2 text-row select-none',
        // The keyboard's item wears the brand outline every focus stop wears; the fill alone is too faint to find.
        'outline-hidden focus-visible:outline-1 focus-visible:outline-solid focus-visible:outline-brand',
        'data-[highlighted]:bg-hover-fill data-[disabled]:pointer-events-none data-[disabled]:opacity-45',
        '[&_svg]:size-3.5 [&_svg]:text-text-secondary',
        className,
      )}
      {...props}
    />
  );
});

export const MenuSeparator = forwardRef<HTMLDivElement, ComponentPropsWithoutRef<typeof MenuPrimitive.Separator>>(function MenuSeparator(
  { className, ...props },
  ref,
) {
  return <MenuPrimitive.Separator ref={ref} className={cn('my-1 h-px bg-separator', className)} {...props} />;
});

export const MenuLabel = MenuPrimitive.Label;
