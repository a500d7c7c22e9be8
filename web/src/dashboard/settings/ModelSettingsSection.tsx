/**
 * The Voice section's "Transcription" card: local model or cloud, the
 * streaming shortcut, the running switch with its cancel, and the
 * removal of downloaded models.
 */
import { Loader2, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useAuth } from '../../stores/auth/store';
import { nativeErrorMessage } from '../../native/commands';
import type { TranscriptionTarget } from '../../native/records';
import { ModelCatalogFeedback } from '../../screens/Setup';
import {
  availableLocalModelId,
  cloudLanguageValue,
  formatModelSize,
  isLocalModelReady,
  isModelInUse,
  modelPresentation,
  modelRefusal,
} from '../../screens/models';
import { modelApi, selectTranscriptionTarget, transcriptionStore, useModelCatalog, useTranscriptionSnapshot, type ModelCatalogEntry } from '../../stores/transcription';
import { Badge } from '../../ui/Badge';
import { Button } from '../../ui/Button';
import { cn } from '../../ui/cn';
import { Notice } from '../../ui/Notice';
import { notificationStore } from '../../stores/notifications';
import { ConfirmDialog } from '../blocks';
import { AdvancedSection } from '../controls/AdvancedSection';
import { CLOUD_LANGUAGES, STREAMING_MODEL, isHeavyLocalModel, localModelLanguageNote, operationPercent, plural, switchPhaseLabel } from './engine';
import { SegmentedControl, Select } from './parts';

const isDesktopCpuPlatform = () => /Linux|Windows/i.test(navigator.userAgent);

export function ModelSettingsSection() {
  const snapshot = useTranscriptionSnapshot();
  const catalog = useModelCatalog();
  const { isAuthenticated } = useAuth();
  const [busy, setBusy] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [savingLanguage, setSavingLanguage] = useState(false);
  const [uninstalling, setUninstalling] = useState<string | null>(null);
  const [confirmModel, setConfirmModel] = useState<string | null>(null);
  const [confirmUnused, setConfirmUnused] = useState(false);
  const models = catalog.models;

  const operation = snapshot?.operation?.state === 'running' ? snapshot.operation : null;
  const phase = operation?.phase ?? null;
  const percent = operationPercent(operation?.progress ?? null);
  const current = snapshot?.activeTarget ?? snapshot?.configuredTarget ?? null;
  const mode = current?.kind ?? 'local';
  const currentLocal = current?.kind === 'local' ? current.modelId : null;
  const switchingModel = operation?.target.kind === 'local' ? operation.target.modelId : null;
  const refusal = modelRefusal(snapshot);
  const cloudLanguage = snapshot ? cloudLanguageValue(snapshot) : 'auto';
  const disabled = snapshot === null || busy || operation !== null;
  const inUse = (id: string) => (snapshot ? isModelInUse(snapshot, id) : false);
  const downloaded = models.filter((m) => m.downloaded);
  const unused = downloaded.filter((m) => !inUse(m.name));
  const size = (list: ModelCatalogEntry[]) => list.reduce((sum, m) => sum + m.size_mb, 0);
  const streaming = models.find((m) => m.name === STREAMING_MODEL) ?? null;
  const nameOf = (id: string) => models.find((m) => m.name === id)?.display_name ?? id;

  // A finished operation changes which models are on disk.
  const lastRunning = useRef(false);
  useEffect(() => {
    const running = operation !== null;
    if (lastRunning.current && !running && snapshot?.operation) catalog.refresh().catch(() => undefined);
    lastRunning.current = running;
  }, [operation, snapshot?.operation, catalog]);

  const selectLocal = async (id: string) => {
    if (disabled) return;
    setBusy(true);
    try {
      const fresh = await catalog.refresh().catch(() => models);
      if (isLocalModelReady(transcriptionStore.getSnapshot(), fresh, id)) return;
      await selectTranscriptionTarget({ kind: 'local', modelId: id });
      notificationStore.addNotification('success', `Switched to ${nameOf(id)} model`);
    } catch (error) {
      notificationStore.addNotification('error', nativeErrorMessage(error));
    } finally {
      setBusy(false);
    }
  };

  const switchMode = async (next: 'local' | 'cloud') => {
    if (disabled || switchingModel || next === mode) return;
    if (next === 'cloud' && !isAuthenticated) {
      notificationStore.addNotification('error', 'Sign in to use cloud transcription.');
      return;
    }
    setBusy(true);
    try {
      let target: TranscriptionTarget;
      if (next === 'cloud') target = { kind: 'cloud', language: cloudLanguage === 'auto' ? null : cloudLanguage };
      else {
        const id = availableLocalModelId(models, snapshot?.preferredLocalModelId, null);
        if (!id) throw new Error('No supported local models are available.');
        target = { kind: 'local', modelId: id };
      }
      await selectTranscriptionTarget(target);
      notificationStore.addNotification('success', `Switched to ${next} transcription`);
    } catch (error) {
      notificationStore.addNotification('error', nativeErrorMessage(error));
    } finally {
      setBusy(false);
    }
  };

  const chooseLanguage = async (value: string) => {
    if (disabled || savingLanguage || value === cloudLanguage) return;
    setSavingLanguage(true);
    try {
      await selectTranscriptionTarget({ kind: 'cloud', language: value === 'auto' ? null : value });
    } catch (error) {
      notificationStore.addNotification('error', 'Failed to update cloud language: ' + nativeErrorMessage(error));
    } finally {
      setSavingLanguage(false);
    }
  };

  const cancel = async () => {
    if (!operation) return;
    setCancelling(true);
    try {
      await modelApi.cancel(operation.id);
    } catch (error) {
      notificationStore.addNotification('error', nativeErrorMessage(error));
    } finally {
      setCancelling(false);
    }
  };

  const refreshBoth = () => Promise.all([catalog.refresh().catch(() => undefined), transcriptionStore.refresh().catch(() => undefined)]);

  const uninstall = async (id: string) => {
    if (uninstalling || switchingModel || disabled || inUse(id)) return;
    const entry = models.find((m) => m.name === id);
    setUninstalling(id);
    try {
      await modelApi.remove(id);
      await catalog.refresh().catch(() => undefined);
      if (id === currentLocal) await refreshBoth();
      notificationStore.addNotification('success', `Uninstalled ${entry?.display_name ?? id}` + (entry ? ` — ${formatModelSize(entry.size_mb)} freed` : ''));
    } catch (error) {
      notificationStore.addNotification('error', 'Failed to uninstall model: ' + nativeErrorMessage(error));
      await refreshBoth();
    } finally {
      setUninstalling(null);
    }
  };

  const uninstallUnused = async () => {
    if (uninstalling || switchingModel || disabled) return;
    setUninstalling('*');
    let failures = 0;
    try {
      for (const entry of unused) {
        try {
          await modelApi.remove(entry.name);
        } catch (error) {
          failures += 1;
          notificationStore.addNotification('error', `Failed to uninstall ${entry.display_name}: ${nativeErrorMessage(error)}`);
        }
      }
      await refreshBoth();
      if (failures === 0) notificationStore.addNotification('success', 'Removed all unused local models');
    } finally {
      setUninstalling(null);
    }
  };

  const rowDisabled = disabled || uninstalling !== null || catalog.loading || catalog.error !== null;
  const confirmEntry = confirmModel ? models.find((m) => m.name === confirmModel) : undefined;
  const streamingActive = streaming ? isLocalModelReady(snapshot, models, streaming.name) : false;
  const showProgress = phase === 'downloading' && switchingModel !== null && operation?.progress;

  return (
    <div className="flex flex-col gap-3 p-3.5" data-testid="engine-card">
      <div className="flex items-center gap-2">
        <div className="flex-1 text-row-title font-semibold">Engine</div>
        {(operation || busy) && (
          <div className="flex items-center gap-2 text-caption text-text-secondary" data-testid="engine-status">
            <Loader2 size={12} className="animate-spin" />
            <span>{switchPhaseLabel(phase, operation?.target.kind === 'cloud')}</span>
            {operation && (
              <Button size="sm" variant="outline" disabled={cancelling || phase === 'committing' || phase === 'draining'} onClick={() => void cancel()}>
                Cancel switch
              </Button>
            )}
          </div>
        )}
      </div>
      <SegmentedControl
        aria-label="Transcription mode"
        options={[
          { value: 'local', label: 'Local' },
          { value: 'cloud', label: 'Cloud' },
        ]}
        value={mode}
        disabled={disabled || switchingModel !== null}
        onChange={(value) => void switchMode(value as 'local' | 'cloud')}
      />
      <p className="text-caption text-text-secondary">
        {mode === 'local'
          ? 'Local transcription keeps audio on this computer. ' + localModelLanguageNote(currentLocal)
          : 'Cloud transcription sends audio to Tandrel.'}
      </p>
      {streaming && !catalog.loading && !catalog.error && (
        <div className="flex items-center gap-3 rounded-card border border-block-stroke p-2.5" data-testid="streaming-row">
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-2 text-row-title font-medium">
              Nemotron streaming <Badge variant="info" size="sm">Experimental</Badge>
            </div>
            <div className="text-caption text-text-secondary">
              English · {formatModelSize(streaming.size_mb)}. Transcribes locally as you speak and pastes the final text after release.
            </div>
          </div>
          {streamingActive ? (
            <span className="text-caption text-success">Streaming active</span>
          ) : (
            <Button size="sm" variant="outline" disabled={disabled || uninstalling !== null || catalog.loading} onClick={() => void selectLocal(streaming.name)}>
              {switchingModel === streaming.name ? (
                <>
                  <Loader2 className="animate-spin" /> Setting up streaming...
                </>
              ) : streaming.downloaded ? (
                'Use streaming'
              ) : (
                'Download & use streaming'
              )}
            </Button>
          )}
        </div>
      )}
      {showProgress && (
        <div className="flex flex-col gap-1">
          <div role="progressbar" aria-label="Model download" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(percent)} className="h-1 overflow-hidden rounded-full bg-chip-fill">
            <div className="h-full bg-primary" style={{ width: `${percent}%` }} />
          </div>
          <div className="text-caption text-text-secondary">
            Downloading {nameOf(switchingModel!)}... {percent.toFixed(0)}%
          </div>
        </div>
      )}
      {mode === 'cloud' &&
        (isAuthenticated ? (
          <div className="flex flex-col gap-1">
            <label className="text-row-title font-medium" htmlFor="cloud-language">
              Language
            </label>
            <Select id="cloud-language" value={cloudLanguage} disabled={savingLanguage || disabled} onChange={(e) => void chooseLanguage(e.target.value)} className="w-56">
              {CLOUD_LANGUAGES.map(([code, label]) => (
                <option key={code} value={code}>
                  {label}
                </option>
              ))}
            </Select>
            <p className="text-caption text-text-secondary">Transcribe in this language, or let Auto-detect decide.</p>
          </div>
        ) : (
          <Notice tone="warning" title="Sign in required" body="Cloud transcription needs a Tandrel account. Sign in to use it." />
        ))}
      {mode === 'local' && (
        <>
          <p className="text-caption text-text-secondary">Pick a model for your languages and computer. Sizes are download size, not memory.</p>
          {isDesktopCpuPlatform() && isHeavyLocalModel(currentLocal) && (
            <Notice
              tone="warning"
              title="CPU transcription"
              body="This model runs on the CPU on Windows and Linux and may take longer to transcribe. Try Parakeet V3 or Whisper Turbo for a lighter local option."
            />
          )}
          <div role="radiogroup" aria-label="Local speech models" className="flex flex-col gap-1">
            {models.map((entry) => {
              const presentation = modelPresentation(entry.name, models);
              const active = isLocalModelReady(snapshot, models, entry.name);
              const switching = switchingModel === entry.name;
              const about = [presentation.badge === 'Local' ? null : presentation.badge, presentation.description].filter(Boolean).join(' · ');
              return (
                <div
                  key={entry.name}
                  // The text keeps a readable width; when the row's controls do
                  // not fit beside it, they go below it, at its end.
                  className={cn(
                    'group flex flex-wrap items-center gap-x-2 gap-y-1.5 rounded-card border px-2.5 py-2',
                    active ? 'border-brand bg-selected-fill' : 'border-block-stroke',
                    switchingModel && !switching && 'opacity-45',
                  )}
                >
                  <button
                    type="button"
                    role="radio"
                    aria-checked={active}
                    aria-label={entry.display_name}
                    aria-describedby={refusal?.modelId === entry.name ? `model-error-${entry.name}` : undefined}
                    disabled={rowDisabled}
                    onClick={() => void selectLocal(entry.name)}
                    className="flex min-w-0 flex-[1_1_13rem] cursor-pointer items-start gap-2 text-left disabled:cursor-default"
                  >
                    <span className={cn('mt-1 size-3 shrink-0 rounded-full border', active ? 'border-brand bg-brand' : 'border-block-stroke')} />
                    <span className="min-w-0">
                      <span className="flex items-center gap-2 text-row-title font-medium">
                        {entry.display_name}
                        {presentation.recommended && <Badge variant="primary" size="sm">Recommended</Badge>}
                      </span>
                      <span className="block text-caption text-text-secondary">
                        <span className="whitespace-nowrap">{formatModelSize(entry.size_mb)}</span>
                        {about && ` · ${about}`}
                      </span>
                      {refusal?.modelId === entry.name && (
                        <span id={`model-error-${entry.name}`} className="block text-caption wrap-anywhere text-destructive">
                          {refusal.message}
                        </span>
                      )}
                      {switching && (
                        <span className="flex items-center gap-1 text-caption text-text-secondary">
                          <Loader2 size={11} className="animate-spin" />
                          {percent < 100 && phase === 'downloading' ? `Downloading… ${Math.round(percent)}%` : switchPhaseLabel(phase)}
                        </span>
                      )}
                    </span>
                  </button>
                  <div className="ml-auto flex items-center gap-2">
                    {active ? (
                      <span className="flex items-center gap-1 text-caption text-success">
                        <span className="size-1.5 rounded-full bg-success" /> Active
                      </span>
                    ) : refusal?.damaged && refusal.modelId === entry.name ? (
                      <Button
                        size="sm"
                        variant="outline"
                        aria-label={`Download ${entry.display_name} again`}
                        disabled={rowDisabled || switchingModel !== null}
                        onClick={() => void selectLocal(entry.name)}
                      >
                        Download again
                      </Button>
                    ) : entry.downloaded ? (
                      <span className="text-caption text-text-secondary">Downloaded</span>
                    ) : (
                      <Button size="sm" variant="outline" aria-label={`Download ${entry.display_name}`} disabled={rowDisabled || switchingModel !== null} onClick={() => void selectLocal(entry.name)}>
                        Download
                      </Button>
                    )}
                    {entry.downloaded && !inUse(entry.name) && (
                      <Button
                        size="icon-sm"
                        variant="destructiveGhost"
                        aria-label={`Uninstall ${entry.display_name}`}
                        className="opacity-0 group-focus-within:opacity-100 group-hover:opacity-100"
                        disabled={switchingModel !== null || disabled || uninstalling !== null}
                        onClick={() => setConfirmModel(entry.name)}
                      >
                        <Trash2 />
                      </Button>
                    )}
                  </div>
                </div>
              );
            })}
          </div>
          <ModelCatalogFeedback loading={catalog.loading} error={catalog.error} empty={models.length === 0} onRetry={() => void catalog.refresh().catch(() => undefined)} />
          {downloaded.length > 0 && (
            <AdvancedSection title={`Local model storage — ${downloaded.length} ${plural(downloaded.length, 'model', 'models')}, ${formatModelSize(size(downloaded))} on disk`}>
              <p className="text-caption text-text-secondary">
                Remove downloaded models you no longer need to free up disk space. You can re-download any of them later from this list.
              </p>
              {downloaded.map((entry) => (
                <div key={entry.name} className="flex items-center gap-2 text-row" data-testid={`stored-${entry.name}`}>
                  <span className="flex-1">{entry.display_name}</span>
                  <span className="text-caption whitespace-nowrap text-text-secondary">{formatModelSize(entry.size_mb)}</span>
                  {inUse(entry.name) && <Badge size="sm">In use</Badge>}
                  <Button
                    size="sm"
                    variant="destructiveOutline"
                    title={inUse(entry.name) ? 'Switch to another model or Cloud before uninstalling this model.' : undefined}
                    disabled={inUse(entry.name) || uninstalling !== null || switchingModel !== null || disabled}
                    onClick={() => setConfirmModel(entry.name)}
                  >
                    Uninstall
                  </Button>
                </div>
              ))}
              <p className="text-caption text-text-faint">Switch to another model or Cloud before uninstalling a model marked In use.</p>
              {unused.length > 1 && (
                <Button size="sm" variant="destructiveOutline" disabled={uninstalling !== null || switchingModel !== null || disabled} onClick={() => setConfirmUnused(true)}>
                  Uninstall unused ({formatModelSize(size(unused))})
                </Button>
              )}
            </AdvancedSection>
          )}
        </>
      )}
      <ConfirmDialog
        open={confirmModel !== null}
        onOpenChange={(open) => !open && setConfirmModel(null)}
        variant="destructive"
        title={`Uninstall ${confirmEntry?.display_name ?? 'model'}?`}
        description={
          confirmEntry
            ? `This deletes the model from your computer and frees ${formatModelSize(confirmEntry.size_mb)}. You can re-download it anytime.`
            : 'This deletes the model from your computer. You can re-download it anytime.'
        }
        confirmLabel="Uninstall"
        onConfirm={() => confirmModel && void uninstall(confirmModel)}
      />
      <ConfirmDialog
        open={confirmUnused}
        onOpenChange={setConfirmUnused}
        variant="destructive"
        title="Uninstall unused local models?"
        description={`This deletes ${unused.length} unused local models and frees ${formatModelSize(size(unused))}. You can re-download them anytime.`}
        confirmLabel="Uninstall unused"
        onConfirm={() => void uninstallUnused()}
      />
    </div>
  );
}
