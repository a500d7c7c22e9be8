/** Can the user dictate right now, how much have they dictated, and what were the last takes. */
import { AudioLines, Clock, Gauge, Keyboard, LayoutGrid, Mic, Share2, Type } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { recentHistoryResource, statisticsResource } from '../../stores/history';
import { readListenerStatus } from '../../native/shortcuts';
import { useTranscriptionSnapshot } from '../../stores/transcription';
import { Button } from '../../ui/Button';
import { cn } from '../../ui/cn';
import { Card, DashboardPage, DashboardPageHeader, DashboardSectionHeader, Kbd } from '../blocks';
import { useResource } from '../../stores/resourceStore';
import { HistoryList } from '../history/HistoryList';
import { shortcutSegments } from '../shortcuts/keys';
import { averagePace, dictationReadiness, engineLabel, formatSpeakingTime, type PttListenerStatus, type ReadinessTone } from './readiness';

const TONE_DOT: Record<ReadinessTone, string> = {
  success: 'bg-success',
  warning: 'bg-warning',
  danger: 'bg-destructive',
  neutral: 'bg-status-idle',
};

export interface HomePageProps {
  onOpenShortcuts: () => void;
  onOpenSettings: () => void;
  onOpenHistory: () => void;
  onShareStats: () => void;
  onDelete: (id: string) => void;
}

export function HomePage({ onOpenShortcuts, onOpenSettings, onOpenHistory, onShareStats, onDelete }: HomePageProps) {
  const recent = useResource(recentHistoryResource);
  return (
    <DashboardPage>
      <DashboardPageHeader
        icon={<LayoutGrid />}
        title="Home"
        description="What you've shipped by voice."
        actions={
          <Button variant="outline" size="sm" onClick={onShareStats}>
            <Share2 />
            Share stats
          </Button>
        }
      />
      <SetupStatusCard onOpenShortcuts={onOpenShortcuts} onOpenSettings={onOpenSettings} />
      <StatsGrid />
      <div>
        <DashboardSectionHeader
          title="Recent activity"
          actions={
            <Button variant="ghost" size="sm" onClick={onOpenHistory}>
              View all
            </Button>
          }
        />
        <HistoryList records={recent.data} loading={!recent.loaded && recent.loading} onDelete={onDelete} />
      </div>
    </DashboardPage>
  );
}

function SetupStatusCard({ onOpenShortcuts, onOpenSettings }: { onOpenShortcuts: () => void; onOpenSettings: () => void }) {
  const snapshot = useTranscriptionSnapshot();
  const [status, setStatus] = useState<PttListenerStatus | null>(null);
  const [loaded, setLoaded] = useState(false);
  const reads = useRef(0);

  useEffect(() => {
    const read = () => {
      const mine = ++reads.current;
      readListenerStatus().then(
        (reply) => {
          if (mine !== reads.current) return;
          setStatus(reply);
          setLoaded(true);
        },
        (error) => {
          if (mine !== reads.current) return;
          console.error('Could not read push-to-talk status:', error);
          setStatus(null);
          setLoaded(true);
        },
      );
    };
    read();
    window.addEventListener('focus', read);
    return () => {
      window.removeEventListener('focus', read);
      reads.current += 1;
    };
  }, []);

  const line = dictationReadiness({ loaded, status, snapshot });
  const keys = shortcutSegments(status?.push_to_talk_key);

  return (
    // The text keeps room for its line; when the keys, the engine and the
    // buttons do not fit beside it, they wrap below it together.
    <Card className="flex flex-wrap items-center gap-x-5 gap-y-2 px-4 py-3" data-testid="setup-status" data-tone={line.tone}>
      <div className="flex min-w-0 flex-[1_1_18rem] items-center gap-3">
        <span className={cn('size-2 shrink-0 rounded-full', TONE_DOT[line.tone])} />
        <div className="min-w-0" data-testid="setup-status-text">
          <div className="text-row-title font-semibold">{line.title}</div>
          <div className="text-caption text-text-secondary">{line.detail}</div>
        </div>
      </div>
      <div className="flex min-w-0 flex-wrap items-center gap-x-5 gap-y-2">
        <div className="flex items-center gap-1.5 text-text-secondary">
          <Keyboard className="size-3.5" />
          {keys.length === 0 ? <Kbd>Not set</Kbd> : keys.map((label, i) => <Kbd key={i}>{label}</Kbd>)}
        </div>
        <div className="flex min-w-0 items-center gap-1.5 text-caption text-text-secondary">
          <AudioLines className="size-3.5 shrink-0" />
          <span className="wrap-anywhere" data-testid="engine-label">
            {engineLabel(snapshot)}
          </span>
        </div>
        <div className="flex items-center gap-1">
          <Button variant="ghost" size="sm" onClick={onOpenShortcuts}>
            Shortcut
          </Button>
          <Button variant="ghost" size="sm" onClick={onOpenSettings}>
            Engine
          </Button>
        </div>
      </div>
    </Card>
  );
}

function StatsGrid() {
  const statistics = useResource(statisticsResource);
  if (!statistics.loaded && statistics.loading) return <div className="h-[68px] animate-pulse rounded-card bg-chip-fill" aria-busy aria-label="Loading statistics" />;
  const stats = statistics.data?.stats;
  const number = new Intl.NumberFormat();
  const words = stats?.total_words ?? 0;
  const seconds = stats?.total_seconds ?? 0;
  // Four cells in a row where each has room for a figure of ten
  // characters, else two rows of two: a figure never breaks.
  return (
    <Card className="@container" data-testid="stats-grid">
      <div
        className={cn(
          'grid grid-cols-2 *:border-separator [&>:nth-child(even)]:border-l [&>:nth-child(n+3)]:border-t',
          '@min-[40rem]:grid-cols-4 @min-[40rem]:[&>:nth-child(n+2)]:border-l @min-[40rem]:[&>:nth-child(n+3)]:border-t-0',
        )}
      >
        <Stat icon={<Type />} label="Words" value={number.format(words)} />
        <Stat icon={<Clock />} label="Speaking time" value={formatSpeakingTime(seconds)} />
        <Stat icon={<Mic />} label="Recordings" value={number.format(stats?.total_sessions ?? 0)} />
        <Stat icon={<Gauge />} label="Avg pace" value={`${averagePace(words, seconds)} wpm`} />
      </div>
    </Card>
  );
}

function Stat({ icon, label, value }: { icon: ReactNode; label: string; value: string }) {
  return (
    <div className="flex flex-col gap-1 px-4 py-3">
      <div className="flex items-center gap-1.5 text-caption text-text-secondary [&_svg]:size-3.5">
        {icon}
        {label}
      </div>
      <div className="text-hero font-semibold whitespace-nowrap tabular-nums" data-figure>
        {value}
      </div>
    </div>
  );
}
