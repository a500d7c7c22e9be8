/** The Home page's "Share stats" dialog: the card on screen, and copy, save or post it as an image. */
import { Check, Copy, Download, RefreshCw, Share2 } from 'lucide-react';
import { useMemo, useState } from 'react';
import { useAuth } from '../../stores/auth/store';
import { webUrl } from '../../auth/config';
import { statisticsResource } from '../../stores/history';
import { nativeErrorMessage } from '../../native/commands';
import { historyCommands } from '../../native/history';
import { openUrl } from '../../native/shell';
import { Button } from '../../ui/Button';
import { cn } from '../../ui/cn';
import { notificationStore } from '../../stores/notifications';
import { Dialog, DialogContent, DialogDescription, DialogTitle } from '../blocks';
import { useResource } from '../../stores/resourceStore';
import { cardFigures, formatCount, formatDuration, renderCardPng, shareIntentUrl, shareText, TYPING_WPM, WEB_DOMAIN, type CardFigures } from './shareCard';

async function copyImage(blob: Blob): Promise<void> {
  if (typeof ClipboardItem === 'undefined' || !navigator.clipboard?.write) throw new Error('Image clipboard not supported on this platform');
  await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
}

function Brackets() {
  const arm = 'absolute bg-white/18';
  return (
    <>
      {(['top-2 left-2', 'top-2 right-2', 'bottom-2 left-2', 'bottom-2 right-2'] as const).map((pos) => (
        <span key={pos} aria-hidden className={cn('absolute size-3.5', pos)}>
          <span className={cn(arm, 'h-0.5 w-3.5', pos.includes('top') ? 'top-0' : 'bottom-0', pos.includes('left') ? 'left-0' : 'right-0')} />
          <span className={cn(arm, 'h-3.5 w-0.5', pos.includes('top') ? 'top-0' : 'bottom-0', pos.includes('left') ? 'left-0' : 'right-0')} />
        </span>
      ))}
    </>
  );
}

function CompactStat({ label, value }: { label: string; value: string }) {
  return (
    <div className="min-w-0 border-l border-white/6 px-2 first:border-l-0">
      <div className="font-mono text-[9px] font-semibold tracking-[0.2em] text-white/40 uppercase">{label}</div>
      <div className="truncate text-[15px] font-bold text-white">{value}</div>
    </div>
  );
}

export function ShareableCard({ figures, loading }: { figures: CardFigures; loading: boolean }) {
  const level = figures.level;
  const dash = '—';
  return (
    <div
      data-testid="shareable-card"
      className="relative mx-auto flex aspect-[4/3] w-full max-w-[440px] flex-col overflow-hidden rounded-card bg-[#0A0A0A] p-5 text-white"
      style={{ backgroundImage: 'linear-gradient(rgba(255,255,255,0.04) 1px, transparent 1px), linear-gradient(90deg, rgba(255,255,255,0.04) 1px, transparent 1px)', backgroundSize: '32px 32px' }}
    >
      <Brackets />
      <div className="flex items-center justify-between font-mono text-[10px] font-semibold tracking-[0.25em]">
        <span className="flex items-center gap-1.5 text-white/55">
          <span className="size-1.5 animate-pulse bg-[#5C8FFF]" /> Live
        </span>
        <span>
          <span className="text-white/40">QUILL</span> <span className="text-white/85">ORY</span>
        </span>
      </div>
      <div className="mt-4 font-mono text-[9px] tracking-[0.25em] text-white/40 uppercase">Builder</div>
      <div className="truncate text-[22px] font-bold text-[#FAFAFA]">{figures.name}</div>
      <div className="mt-2 font-mono text-[9px] tracking-[0.25em] text-white/40 uppercase">Total Words</div>
      <div className="flex items-baseline gap-2">
        <span className="text-[60px] leading-none font-bold">{loading ? dash : formatCount(figures.words)}</span>
        <span className="font-mono text-[10px] tracking-[0.2em] text-white/35 uppercase">spoken</span>
      </div>
      <div className="mt-auto flex items-center justify-between font-mono text-[10px] tracking-[0.15em]">
        <span>
          <span className="text-[#FFB02E]">Lv {String(level.level).padStart(2, '0')}</span> <span className="text-white/20">/</span>{' '}
          <span className="text-white/85 uppercase">{level.name}</span>
        </span>
        <span className="text-white/40 uppercase">{level.next === null ? 'Max' : `${formatCount(level.remaining)} to next`}</span>
      </div>
      <div className="mt-1 h-[3px] bg-white/6">
        <div className="h-full bg-gradient-to-r from-[#1C4FD9] to-[#5C8FFF]" style={{ width: `max(3px, ${level.progress * 100}%)` }} />
      </div>
      <div className="mt-2 grid grid-cols-4">
        <CompactStat label="WPM" value={loading ? dash : String(figures.wpm)} />
        <CompactStat label="Sessions" value={loading ? dash : formatCount(figures.sessions)} />
        <CompactStat label="Streak" value={loading ? dash : `${figures.streak}d`} />
        <CompactStat label="Saved" value={loading ? dash : formatDuration(figures.savedSeconds)} />
      </div>
      <div className="mt-2 flex justify-between font-mono text-[8px] tracking-[0.2em] text-white/35 uppercase">
        <span>Speak your intent · Ship the product</span>
        <span>{WEB_DOMAIN}</span>
      </div>
    </div>
  );
}

export default function ShareStatsDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { user } = useAuth();
  const stats = useResource(statisticsResource);
  const loading = !stats.loaded && stats.loading;
  const figures = useMemo(() => cardFigures(stats.loaded ? stats.data : null, user as never), [stats.data, stats.loaded, user]);
  const [copying, setCopying] = useState(false);
  const [copied, setCopied] = useState(false);
  const [saving, setSaving] = useState(false);

  const render = async () => {
    const blob = await renderCardPng(figures);
    if (!blob) throw new Error('Failed to render card');
    return blob;
  };

  const copy = async () => {
    setCopying(true);
    try {
      await copyImage(await render());
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
      notificationStore.addNotification('success', 'Stats card copied to clipboard.');
    } catch (error) {
      notificationStore.addNotification('error', 'Could not copy: ' + nativeErrorMessage(error));
    } finally {
      setCopying(false);
    }
  };

  const save = async () => {
    setSaving(true);
    try {
      const bytes = Array.from(new Uint8Array(await (await render()).arrayBuffer()));
      const saved = await historyCommands.saveStatsImage(bytes);
      if (saved) notificationStore.addNotification('success', 'Stats card saved.');
    } catch (error) {
      notificationStore.addNotification('error', 'Could not save: ' + nativeErrorMessage(error));
    } finally {
      setSaving(false);
    }
  };

  const share = async () => {
    let copiedImage = false;
    try {
      await copyImage(await render());
      copiedImage = true;
    } catch {
      // Posting goes on without the picture.
    }
    try {
      await openUrl(shareIntentUrl(shareText(figures), webUrl));
      notificationStore.addNotification(
        'success',
        copiedImage ? 'Stats card copied — paste (⌘/Ctrl+V) into the X post.' : 'Opening X… tip: click "Copy Image" first, then paste into the post.',
      );
    } catch (error) {
      notificationStore.addNotification('error', 'Could not open browser: ' + nativeErrorMessage(error));
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-[500px]">
        <div className="flex items-start justify-between pr-8">
          <div>
            <DialogTitle>Share your stats</DialogTitle>
            <DialogDescription>Copy, save, or post your Quillory card.</DialogDescription>
          </div>
          <Button size="sm" variant="ghost" disabled={stats.loading} onClick={() => void statisticsResource.refresh()}>
            <RefreshCw className={cn(stats.loading && 'animate-spin')} /> Refresh
          </Button>
        </div>
        <ShareableCard figures={figures} loading={loading} />
        <div className="flex flex-wrap justify-center gap-2">
          <Button variant="outline" disabled={copying || loading} onClick={() => void copy()}>
            {copied ? <Check /> : <Copy />} {copied ? 'Copied' : 'Copy Image'}
          </Button>
          <Button variant="outline" disabled={saving || loading} onClick={() => void save()}>
            <Download /> Save PNG
          </Button>
          <Button disabled={loading} onClick={() => void share()}>
            <Share2 /> Share on X
          </Button>
        </div>
        <p className="text-center text-caption text-text-faint" title={`Time saved is estimated against ${TYPING_WPM} WPM typing.`}>
          Posting copies the card — paste with ⌘/Ctrl+V.
        </p>
      </DialogContent>
    </Dialog>
  );
}
