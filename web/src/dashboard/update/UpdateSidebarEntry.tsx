/** The sidebar row offering a found update; a click installs it without the dialog. */
import { CircleArrowUp } from 'lucide-react';

export function UpdateSidebarEntry({ version, onClick, tabIndex }: { version: string | null; onClick: () => void; tabIndex?: number }) {
  return (
    <button
      type="button"
      tabIndex={tabIndex}
      onClick={onClick}
      data-testid="update-entry"
      className="flex h-8 cursor-pointer items-center gap-2.5 rounded-row px-2.5 text-row-title text-text-primary hover:bg-hover-fill"
    >
      <CircleArrowUp size={18} className="text-brand" />
      <span className="flex-1 text-left">Update ready</span>
      {version && <span className="font-mono text-caption text-text-secondary">v{version}</span>}
    </button>
  );
}
