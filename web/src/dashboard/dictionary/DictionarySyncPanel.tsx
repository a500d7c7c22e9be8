/**
 * The dictionary's account synchronisation. Every operation names the
 * account it was shown for, and a reply is applied only while that
 * account is still the one signed in.
 */
import { useEffect, useRef, useState } from 'react';
import { authStore, useAuthState } from '../../stores/auth/store';
import { dictionarySyncClient, onVocabularySyncError, type VocabularySnapshot, type VocabularySyncStatus } from '../../native/dictionary';
import { useNativeListener } from '../../native/listening';
import { Button } from '../../ui/Button';
import { Notice } from '../../ui/Notice';
import { useExclusiveAction } from '../../ui/useExclusiveAction';
import { describeEntity, plural } from './dictionaryText';

export const STATUS_FAILED = 'Could not read synchronization status. Your local dictionary remains available.';
export const SYNC_PAUSED = 'Synchronization paused. Your changes are saved on this device. Check your connection and retry.';
export const OPERATION_FAILED = 'Synchronization could not complete. Local changes are preserved. Check your connection and retry.';
export const PREPARE_FAILED = 'Could not prepare synchronization. Sign in again and retry.';
const CONFLICTS_SHOWN = 50;

const currentUserId = () => authStore.getState().user?.id ?? null;

export function DictionarySyncPanel({ snapshot }: { snapshot: VocabularySnapshot }) {
  const auth = useAuthState();
  const userId = auth.isAuthenticated ? (auth.user?.id ?? null) : null;
  const [status, setStatus] = useState<VocabularySyncStatus | null>(null);
  const [preview, setPreview] = useState<{ localTermCount: number; localRuleCount: number; localProfileCount: number } | null>(null);
  const [copyLocal, setCopyLocal] = useState(true);
  const action = useExclusiveAction();
  const busy = action.busy;
  const [error, setError] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  const fetchNumber = useRef(0);

  useEffect(() => {
    const mine = ++fetchNumber.current;
    setPreview(null);
    setError(null);
    dictionarySyncClient.status().then(
      (reply) => mine === fetchNumber.current && setStatus(reply),
      () => mine === fetchNumber.current && setError(STATUS_FAILED),
    );
    return () => {
      fetchNumber.current += 1;
    };
  }, [userId, snapshot.revision, retry]);

  useNativeListener(() => onVocabularySyncError(() => setError(SYNC_PAUSED)), []);

  // A status for another account is as good as none.
  const mine = status && userId !== null && status.accountId === userId ? status : null;
  const shownError = error ?? (mine?.error ? SYNC_PAUSED : null);

  const accountOperation = async (operation: (accountId: string) => Promise<VocabularySyncStatus>) => {
    if (!mine?.accountId || currentUserId() !== mine.accountId) return;
    const accountId = mine.accountId;
    await action.run(
      async () => {
        setError(null);
        const reply = await operation(accountId);
        if (reply.accountId !== null && reply.accountId === currentUserId()) {
          setStatus(reply);
          setPreview(null);
        }
      },
      () => setError(OPERATION_FAILED),
    );
  };

  const prepare = async () => {
    const asked = currentUserId();
    try {
      const reply = await dictionarySyncClient.enablePreview();
      if (currentUserId() === asked) setPreview(reply);
    } catch {
      setError(PREPARE_FAILED);
    }
  };

  const profiles = snapshot.profiles as unknown as { id: string; name: string }[];
  const conflicts = mine?.conflicts ?? [];

  return (
    <section className="flex flex-col gap-2" aria-label="Account synchronization" data-testid="sync-panel">
      <h2 className="text-body font-semibold">Account synchronization</h2>
      <p className="text-caption text-text-secondary">
        Synchronization is optional: approved words and rules sync with your account. Transcript evidence and application mappings stay on this device. Cloud
        recognition hints are a separate choice.
      </p>
      {shownError && (
        <Notice
          tone="warning"
          body={shownError}
          action={
            <Button
              size="sm"
              variant="outline"
              disabled={busy}
              onClick={() => {
                setRetry((n) => n + 1);
                if (mine?.enabled) void accountOperation((id) => dictionarySyncClient.now(id));
              }}
            >
              Retry synchronization
            </Button>
          }
        />
      )}
      {userId === null ? (
        <p className="text-caption text-text-secondary">Sign in from the account menu to connect a dictionary.</p>
      ) : !mine ? (
        <p className="text-caption text-text-secondary">Loading account dictionary…</p>
      ) : mine.enabled ? (
        <div className="flex flex-col gap-2">
          <p className="text-row">
            Synchronization on · {mine.pending} pending {plural(mine.pending, 'change', 'changes')}
          </p>
          <p className="text-caption text-text-secondary">
            {mine.lastSyncedAt ? `Last synced ${new Date(mine.lastSyncedAt).toLocaleString()}` : 'Waiting for the first sync.'}
          </p>
          <div className="flex gap-2">
            <Button size="sm" disabled={busy} onClick={() => void accountOperation((id) => dictionarySyncClient.now(id))}>
              {busy ? 'Synchronizing…' : 'Sync now'}
            </Button>
            <Button size="sm" variant="outline" disabled={busy} onClick={() => void accountOperation((id) => dictionarySyncClient.disable(id))}>
              Turn off and use device dictionary
            </Button>
          </div>
        </div>
      ) : (
        <div>
          <Button size="sm" variant="outline" disabled={busy} onClick={() => void prepare()}>
            Set up synchronization…
          </Button>
        </div>
      )}
      {mine && preview && (
        <div className="flex flex-col gap-2 rounded-card border border-block-stroke p-3" data-testid="sync-preview">
          <p className="text-row">
            This device has {preview.localTermCount} approved words, {preview.localRuleCount} corrections, and {preview.localProfileCount} profiles.
          </p>
          <label className="flex items-center gap-2 text-row">
            <input type="radio" name="sync-copy" checked={copyLocal} onChange={() => setCopyLocal(true)} />
            Copy these entries to my account dictionary
          </label>
          <label className="flex items-center gap-2 text-row">
            <input type="radio" name="sync-copy" checked={!copyLocal} onChange={() => setCopyLocal(false)} />
            Use my account dictionary without copying device entries
          </label>
          <p className="text-caption text-text-faint">Your device dictionary is kept separately and returns when synchronization is turned off.</p>
          <div className="flex gap-2">
            <Button size="sm" disabled={busy} onClick={() => void accountOperation((id) => dictionarySyncClient.enable(copyLocal, id))}>
              Enable synchronization
            </Button>
            <Button size="sm" variant="ghost" onClick={() => setPreview(null)}>
              Cancel
            </Button>
          </div>
        </div>
      )}
      {conflicts.length > 0 && (
        <div className="flex flex-col gap-2" data-testid="sync-conflicts">
          <p className="text-row-title font-semibold">
            Resolve {conflicts.length} conflicting {plural(conflicts.length, 'change', 'changes')}
          </p>
          {conflicts.slice(0, CONFLICTS_SHOWN).map((conflict) => {
            const local = conflict.local as Record<string, unknown> | null;
            const remote = conflict.remote as Record<string, unknown> | null;
            return (
              <div key={conflict.entityId} className="rounded-card border border-block-stroke p-2.5" data-testid="sync-conflict">
                <div className="grid grid-cols-2 gap-3">
                  {(
                    [
                      ['This device', local],
                      ['Account', remote],
                    ] as const
                  ).map(([label, side]) => (
                    <div key={label}>
                      <div className="text-caption font-semibold text-text-secondary">{label}</div>
                      <dl className="grid grid-cols-[auto_1fr] gap-x-2 text-caption">
                        {describeEntity(side, profiles).map(([name, value]) => (
                          <div key={name} className="contents">
                            <dt className="text-text-faint">{name}</dt>
                            <dd dir="auto" className="wrap-anywhere">
                              {value}
                            </dd>
                          </div>
                        ))}
                      </dl>
                    </div>
                  ))}
                </div>
                <div className="mt-2 flex gap-2">
                  <Button
                    size="sm"
                    variant="outline"
                    disabled={busy}
                    onClick={() =>
                      void accountOperation((id) =>
                        dictionarySyncClient.resolve(conflict.entityId, 'local', id, typeof remote?.revision === 'number' ? remote.revision : null),
                      )
                    }
                  >
                    Keep this device’s version
                  </Button>
                  <Button
                    size="sm"
                    variant="outline"
                    disabled={busy}
                    onClick={() =>
                      void accountOperation((id) =>
                        dictionarySyncClient.resolve(conflict.entityId, 'remote', id, typeof remote?.revision === 'number' ? remote.revision : null),
                      )
                    }
                  >
                    Keep account version
                  </Button>
                </div>
              </div>
            );
          })}
          {conflicts.length > CONFLICTS_SHOWN && <p className="text-caption text-text-faint">Showing 50 conflicts. Resolve these to see the next group.</p>}
        </div>
      )}
    </section>
  );
}
