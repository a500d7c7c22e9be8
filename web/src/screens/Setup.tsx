/** The first-run model picker. */
import { useState } from 'react';
import { nativeErrorMessage } from '../native/commands';
import { selectTranscriptionTarget, useModelCatalog, useTranscriptionSnapshot } from '../stores/transcription';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { LogoImage } from '../ui/LogoImage';
import { Notice } from '../ui/Notice';
import { OptionCard } from '../ui/OptionCard';
import { Panel } from '../ui/Panel';
import { availableLocalModelId, formatModelSize, modelPresentation, modelRefusal } from './models';
import { ScreenShell } from './ScreenShell';

const megabytes = (bytes: number) => (bytes === 0 ? '0 MB' : `${(bytes / 1_000_000).toFixed(1)} MB`);

export function ModelCatalogFeedback({ loading, error, empty, onRetry }: { loading: boolean; error: string | null; empty: boolean; onRetry: () => void }) {
  if (loading && empty)
    return (
      <div role="status" aria-label="Loading local models" className="flex flex-col gap-2">
        {[0, 1, 2].map((i) => (
          <div key={i} className="h-14 animate-caption-pulse rounded-card bg-block-fill" />
        ))}
        <p className="text-caption text-text-faint">Loading local models…</p>
      </div>
    );
  if (error || (!loading && empty))
    return (
      <Notice
        tone={error ? 'danger' : 'warning'}
        title={error ?? 'No local models available'}
        body={error ? undefined : 'Refresh the model list to see the models supported on this computer.'}
        action={
          <Button size="sm" variant="secondary" onClick={onRetry} disabled={loading}>
            Retry model list
          </Button>
        }
      />
    );
  return null;
}

export function setupFailureHint(message: string): string | null {
  if (message.includes('No such file or directory')) return 'On Linux, try: sudo apt install ca-certificates then restart the app.';
  if (message.includes('connect')) return 'Check your internet connection and firewall settings.';
  return null;
}

export function Setup({ onComplete }: { onComplete: () => void }) {
  const { models, loading, error: catalogError, refresh } = useModelCatalog();
  const snapshot = useTranscriptionSnapshot();
  const [choice, setChoice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const chosen = availableLocalModelId(models, snapshot?.preferredLocalModelId, choice);
  const operation = snapshot?.operation?.state === 'running' ? snapshot.operation : null;
  const phase = operation ? (operation.phase === 'downloading' ? 'downloading' : 'loading') : 'select';
  const progress = operation?.progress;
  const percent = progress && progress.total > 0 ? Math.min(100, (progress.downloaded / progress.total) * 100) : 0;
  const entry = models.find((model) => model.name === chosen);
  const refusal = modelRefusal(snapshot);
  const damaged = (name: string) => refusal?.damaged === true && refusal.modelId === name;
  const unavailable = busy || loading || catalogError !== null || snapshot === null;

  const start = async () => {
    if (!chosen || operation) return;
    setBusy(true);
    setError(null);
    try {
      await selectTranscriptionTarget({ kind: 'local', modelId: chosen });
      onComplete();
    } catch (failure) {
      console.error('Setup failed:', failure);
      setError(nativeErrorMessage(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <ScreenShell>
      {/* Compact enough for the whole catalogue to fit the window at its opening size. */}
      <Panel className="flex w-full max-w-[448px] flex-col gap-2 p-4">
        <div>
          <div className="flex items-center gap-3">
            <LogoImage size={44} />
            <div>
              <div className="font-mono text-eyebrow tracking-[1.5px] text-text-faint uppercase">First run</div>
              <h1 className="text-hero font-semibold">Pick your model.</h1>
            </div>
          </div>
          <p className="mt-1.5 text-body text-text-secondary">
            {phase === 'downloading'
              ? 'Downloading your model'
              : phase === 'loading'
                ? 'Loading your model'
                : 'Pick the speech model that runs on this computer. You can switch later in Settings.'}
          </p>
        </div>
        {phase === 'select' ? (
          <>
            <div role="group" aria-label="Local speech models" className="flex flex-col gap-1">
              <ModelCatalogFeedback loading={loading} error={catalogError} empty={models.length === 0} onRetry={() => void refresh().catch(() => undefined)} />
              {models.map((model) => {
                const look = modelPresentation(model.name, models);
                return (
                  <OptionCard
                    key={model.name}
                    selected={model.name === chosen}
                    padding="px-3 py-2"
                    disabled={unavailable}
                    onClick={() => setChoice(model.name)}
                    aria-label={`${model.display_name}${look.recommended ? ' (recommended)' : ''} model`}
                  >
                    <span className="flex flex-wrap items-center gap-1.5 pr-6">
                      <span className="text-row-title font-semibold">{model.display_name}</span>
                      {look.recommended && <Badge variant="primary" size="sm">Recommended</Badge>}
                      <Badge variant={look.tone} size="sm">{look.badge}</Badge>
                      {model.downloaded && !damaged(model.name) && <Badge variant="success" size="sm">Downloaded</Badge>}
                    </span>
                    <span className="mt-0.5 block text-caption text-text-secondary">
                      <span className="whitespace-nowrap">{formatModelSize(model.size_mb)}</span> download · {look.description}
                    </span>
                    {damaged(model.name) && <span className="mt-0.5 block text-caption wrap-anywhere text-destructive">{refusal!.message}</span>}
                  </OptionCard>
                );
              })}
            </div>
            {error && (
              <Notice tone="danger" title={error} body={setupFailureHint(error) ?? undefined} />
            )}
            <Button size="lg" className="w-full" disabled={!chosen || unavailable} onClick={() => void start()}>
              {entry?.downloaded && !damaged(entry.name) ? 'Continue with this model' : 'Download and continue'}
            </Button>
            <p className="text-caption text-text-faint">Local models run on this computer. Download size is not memory use.</p>
          </>
        ) : (
          <div className="flex flex-col gap-2">
            <div role="progressbar" aria-label="Model download" aria-valuenow={phase === 'loading' ? 100 : Math.round(percent)} className="h-0.5 w-full overflow-hidden rounded-full bg-chip-fill">
              <div className="h-full bg-brand transition-[width]" style={{ width: `${phase === 'loading' ? 100 : percent}%` }} />
            </div>
            <p className="font-mono text-caption text-text-secondary">
              {phase === 'downloading' && progress
                ? `${megabytes(progress.downloaded)} / ${megabytes(progress.total)} ${Math.round(percent)}%`
                : 'Starting speech recognition'}
            </p>
          </div>
        )}
      </Panel>
    </ScreenShell>
  );
}
