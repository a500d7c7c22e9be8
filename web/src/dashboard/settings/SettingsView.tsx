/**
 * The Settings page: five sections, each setting read on opening and
 * written the moment it changes. A write shows its new value at once and
 * puts the old one back, with a toast, when the native side refuses it.
 */
import { Download, Info, Loader2, Mail, Mic, RefreshCw, Settings, SlidersHorizontal, User } from 'lucide-react';
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import app from '../../../context/app.json';
import { supportEmail } from '../../auth/config';
import { useAuth } from '../../stores/auth/store';
import { nativeErrorMessage } from '../../native/commands';
import { settingsCommands, type MicState, type SwitchSettingKey } from '../../native/settings';
import type { WidgetVisibility } from '../../native/records';
import { getVersion, onFocusChanged, openUrl } from '../../native/shell';
import { preferenceActions, usePreferencesSnapshot, usePreferencesUnreadable } from '../../stores/transcription';
import { useTheme } from '../../theme/ThemeProvider';
import { THEMES } from '../../theme/themes';
import { Badge } from '../../ui/Badge';
import { Button } from '../../ui/Button';
import { cn } from '../../ui/cn';
import { Notice } from '../../ui/Notice';
import { useExclusiveAction } from '../../ui/useExclusiveAction';
import { useTabs, type Tabs } from '../../ui/useTabs';
import { notificationStore } from '../../stores/notifications';
import { OptionCard } from '../../ui/OptionCard';
import { Card, DashboardPage, DashboardPageHeader } from '../blocks';
import { AdvancedSection } from '../controls/AdvancedSection';
import { Switch } from '../controls/Switch';
import type { Updater } from '../update/useUpdater';
import { GroupBoundary } from './GroupBoundary';
import { ModelSettingsSection } from './ModelSettingsSection';
import { SegmentedControl, Select, SettingGroup, SettingRow, SettingsGroupLabel, SettingsPageHeading, StatusDot } from './parts';

export const SETTINGS_TAB_KEY = 'quillory_settings_tab';

export const SECTIONS = [
  { id: 'general', label: 'General', description: 'Startup, sounds, formatting, theme', icon: SlidersHorizontal },
  { id: 'voice', label: 'Voice', description: 'Transcription models and microphone', icon: Mic },
  { id: 'widget', label: 'Widget', description: 'The floating pill', icon: Settings },
  { id: 'account', label: 'Account', description: 'Sign-in and verification', icon: User },
  { id: 'about', label: 'About', description: 'Version, updates, contact', icon: Info },
] as const;
export type SectionId = (typeof SECTIONS)[number]['id'];
const SECTION_IDS = SECTIONS.map((section) => section.id);

export function readStoredTab(read: () => string | null = () => localStorage.getItem(SETTINGS_TAB_KEY)): SectionId {
  try {
    const stored = read();
    return SECTIONS.find((section) => section.id === stored)?.id ?? 'general';
  } catch {
    return 'general';
  }
}

const ANALYTICS = app.analytics;

interface SwitchSetting {
  key: SwitchSettingKey;
  title: string;
  description: ReactNode;
  initial: boolean;
  on: string;
  off: string;
}

const SWITCHES: SwitchSetting[] = [
  {
    key: 'launch',
    title: 'Launch at login',
    description: 'Start Quillory when you log in, hidden in the menu bar.',
    initial: false,
    on: 'Quillory will launch automatically at login',
    off: 'Quillory will no longer launch at login',
  },
  {
    key: 'sounds',
    title: 'Recording sounds',
    description: 'Chime when recording starts and stops.',
    initial: true,
    on: 'Recording sounds on — a chime plays when the mic opens and closes',
    off: 'Recording sounds off',
  },
  {
    key: 'mute',
    title: 'Pause other audio while you talk',
    description: 'Mutes your speakers during recording so the mic stays clean.',
    initial: false,
    on: 'System audio will mute while recording',
    off: 'System audio mute disabled',
  },
  {
    key: 'copy',
    title: 'Copy instead of typing it for you',
    description: 'Puts transcripts on your clipboard to paste yourself.',
    initial: false,
    on: 'Transcripts will be copied to your clipboard to paste manually',
    off: 'Transcripts will be pasted into the focused text field',
  },
  {
    key: 'enhance',
    title: 'Auto Enhance Prompt',
    description: 'Rewrites every cloud dictation into a polished AI prompt before pasting. When enhancing fails, the exact words are pasted.',
    initial: false,
    on: 'Cloud dictations will be enhanced into a polished AI prompt before pasting',
    off: 'Dictations will be pasted as transcribed — use the widget button to enhance',
  },
];

/** One optimistic switch: read once, shown at once, put back when the write fails. */
function useSwitchSetting(setting: SwitchSetting) {
  const [value, setValue] = useState(setting.initial);
  const write = useExclusiveAction();
  useEffect(() => {
    let live = true;
    settingsCommands.readSwitch(setting.key).then(
      (read) => live && typeof read === 'boolean' && setValue(read),
      (error) => console.error(`Could not read the ${setting.key} setting:`, error),
    );
    return () => {
      live = false;
    };
  }, [setting.key]);
  const change = (next: boolean) => {
    const previous = value;
    return write.run(
      async () => {
        setValue(next);
        await settingsCommands.writeSwitch(setting.key, next);
        notificationStore.addNotification('success', next ? setting.on : setting.off);
        if (setting.key === 'sounds' && next) settingsCommands.playSoundPreview().catch(() => undefined);
      },
      (error) => {
        setValue(previous);
        notificationStore.addNotification('error', 'Failed to update setting: ' + nativeErrorMessage(error));
      },
    );
  };
  return { value, saving: write.busy, change };
}

function SwitchRow({ setting }: { setting: SwitchSetting }) {
  const { value, saving, change } = useSwitchSetting(setting);
  return (
    <SettingRow
      title={setting.title}
      description={setting.description}
      disabled={saving}
      testId={`setting-${setting.key}`}
      control={<Switch aria-label={setting.title} checked={value} disabled={saving} onCheckedChange={(next) => void change(next)} />}
    />
  );
}

const GAINS = [1, 2, 4, 6, 8];

function MicBoostRow() {
  const [gain, setGain] = useState(1);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    let live = true;
    settingsCommands.inputGain().then(
      (read) => live && typeof read === 'number' && setGain(read),
      (error) => console.error('Could not read the input gain:', error),
    );
    return () => {
      live = false;
    };
  }, []);
  const choose = async (next: number) => {
    if (saving || next === gain) return;
    const previous = gain;
    setSaving(true);
    setGain(next);
    try {
      await settingsCommands.setInputGain(next);
      notificationStore.addNotification('success', next > 1 ? `Mic boost set to ${next}x` : 'Mic boost turned off');
    } catch (error) {
      setGain(previous);
      notificationStore.addNotification('error', 'Failed to update mic boost: ' + nativeErrorMessage(error));
    } finally {
      setSaving(false);
    }
  };
  return (
    <SettingRow
      title="Mic boost"
      description="Amplify a quiet microphone before transcription."
      autoWidth
      control={
        <SegmentedControl
          aria-label="Mic boost"
          size="sm"
          options={GAINS.map((g) => ({ value: g, label: g === 1 ? 'Off' : `${g}x` }))}
          value={GAINS.includes(gain) ? gain : null}
          disabled={saving}
          onChange={(g) => void choose(g)}
        />
      }
    />
  );
}

/** The line under the microphone choice; `unreadable`: the last read failed, so nothing is loading any more. */
export function microphoneStatus(
  state: MicState | null,
  saving: boolean,
  unreadable = false,
): { tone: 'idle' | 'warning' | 'success'; spinning: boolean; text: string } {
  if (saving) return { tone: 'idle', spinning: true, text: 'Reinitializing microphone capture…' };
  if (!state && unreadable) return { tone: 'warning', spinning: false, text: 'Could not read your microphones. Use Refresh microphones to try again.' };
  if (!state) return { tone: 'idle', spinning: true, text: 'Loading microphones…' };
  const active = state.active_device_name ? state.active_device_name + (state.active_device_is_default ? ' (Default)' : '') : 'Unavailable';
  if (state.using_fallback_profile)
    return {
      tone: 'warning',
      spinning: false,
      text: `${state.preferred_device_name ?? 'Primary microphone'} not found — using ${state.fallback_device_name ?? 'System Default'}.`,
    };
  if (state.using_fallback_input) return { tone: 'warning', spinning: false, text: `Configured microphone not found — using ${active}.` };
  if (state.preferred_device_name && !state.preferred_device_available)
    return { tone: 'warning', spinning: false, text: 'Primary microphone no longer detected. Choose another, or set a backup below.' };
  if (state.fallback_device_name && !state.fallback_device_available)
    return { tone: 'warning', spinning: false, text: `Active: ${active}. Backup microphone missing — system default will stand in.` };
  return { tone: 'success', spinning: false, text: `Active: ${active}` };
}

const DEFAULT_DEVICE = '';

function MicrophoneGroup() {
  const [state, setState] = useState<MicState | null>(null);
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [unreadable, setUnreadable] = useState(false);
  const load = useCallback(async (report: boolean) => {
    setLoading(true);
    try {
      setState(await settingsCommands.audioInput());
      setUnreadable(false);
    } catch (error) {
      setUnreadable(true);
      if (report) notificationStore.addNotification('error', 'Failed to load microphones: ' + nativeErrorMessage(error));
      else console.error('Could not read the microphones:', error);
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load(false);
    return onFocusChanged((focused) => focused && void load(false));
  }, [load]);
  const apply = async (preferred: string | null, fallback: string | null) => {
    setSaving(true);
    try {
      const next = await settingsCommands.setInputDevices(preferred, fallback);
      setState(next);
      notificationStore.addNotification(
        'success',
        next.preferred_device_name ? `Primary microphone set to ${next.preferred_device_name}` : 'Primary microphone set to system default',
      );
    } catch (error) {
      notificationStore.addNotification('error', nativeErrorMessage(error));
      void load(false);
    } finally {
      setSaving(false);
    }
  };
  const status = microphoneStatus(state, saving, unreadable && !loading);
  const off = loading || saving || (state?.is_recording ?? false);
  const options = (
    <>
      <option value={DEFAULT_DEVICE}>System Default</option>
      {state?.devices.map((device) => (
        <option key={device.name} value={device.name}>
          {device.name + (device.is_default ? ' (Default)' : '')}
        </option>
      ))}
    </>
  );
  return (
    <SettingGroup>
      <SettingRow
        title="Microphone"
        autoWidth
        control={
          <div className="flex items-center gap-1.5">
            <Select
              aria-label="Microphone"
              className="w-56"
              value={state?.preferred_device_name ?? DEFAULT_DEVICE}
              disabled={off}
              onChange={(e) => void apply(e.target.value || null, state?.fallback_device_name ?? null)}
            >
              {options}
            </Select>
            <Button size="icon-sm" variant="ghost" aria-label="Refresh microphones" title="Refresh microphones" onClick={() => void load(true)}>
              <RefreshCw className={cn((loading || saving) && 'animate-spin')} />
            </Button>
          </div>
        }
        below={
          <div className="flex flex-col gap-2">
            <div className="flex items-center gap-2 text-caption text-text-secondary" data-testid="mic-status">
              <StatusDot tone={status.tone} spinning={status.spinning} />
              {status.text}
            </div>
            {state?.is_recording && (
              <Notice
                tone="warning"
                title="Stop recording to switch microphones"
                body="Quillory keeps a capture stream open while recording, so device changes wait until recording stops."
              />
            )}
            {state?.error && <Notice tone="danger" title="Microphone unavailable" body={state.error} />}
            <AdvancedSection>
              <SettingRow
                title="Backup microphone"
                description="Used when your primary mic disconnects."
                autoWidth
                control={
                  <Select
                    aria-label="Backup microphone"
                    className="w-56"
                    value={state?.fallback_device_name ?? DEFAULT_DEVICE}
                    disabled={off}
                    onChange={(e) => void apply(state?.preferred_device_name ?? null, e.target.value || null)}
                  >
                    {options}
                  </Select>
                }
              />
              <MicBoostRow />
            </AdvancedSection>
          </div>
        }
      />
    </SettingGroup>
  );
}

export const INSTRUCTIONS_LIMIT = 2000;

function InstructionsCard() {
  const [text, setText] = useState('');
  const [saved, setSaved] = useState('');
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    let live = true;
    settingsCommands.customInstructions()
      .then(
        (read) => {
          if (!live || typeof read !== 'string') return;
          setText(read);
          setSaved(read);
        },
        (error) => console.error('Could not read the formatting instructions:', error),
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);
  const save = async () => {
    const trimmed = text.trim();
    setSaving(true);
    try {
      await settingsCommands.setCustomInstructions(trimmed);
      setSaved(trimmed);
      notificationStore.addNotification('success', 'Formatting instructions saved.');
    } catch (error) {
      notificationStore.addNotification('error', 'Failed to save: ' + nativeErrorMessage(error));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Card className="flex flex-col gap-2 p-3.5">
      <div>
        <div className="text-row-title font-semibold">Formatting</div>
        <div className="text-caption text-text-secondary">Tell Quillory how to style your transcripts.</div>
      </div>
      {loading ? (
        <div className="flex items-center gap-2 text-caption text-text-secondary">
          <Loader2 size={12} className="animate-spin" /> Loading...
        </div>
      ) : (
        <>
          <textarea
            dir="auto"
            aria-label="Formatting instructions"
            rows={4}
            maxLength={INSTRUCTIONS_LIMIT}
            value={text}
            placeholder={'e.g. "Use all lowercase in Slack" or "Break text into paragraphs."'}
            onChange={(e) => setText(e.target.value)}
            className="w-full resize-y rounded-row border border-block-stroke bg-chip-fill px-2.5 py-2 text-body outline-none focus:border-brand"
          />
          <div className="flex items-center justify-between">
            <span className="text-caption text-text-faint tabular-nums">
              {text.length} / {INSTRUCTIONS_LIMIT.toLocaleString('en-US')}
            </span>
            <Button size="sm" disabled={saving || text.trim() === saved} onClick={() => void save()}>
              Save
            </Button>
          </div>
        </>
      )}
    </Card>
  );
}

function AnalyticsRow() {
  const snapshot = usePreferencesSnapshot();
  const [saving, setSaving] = useState(false);
  const enabled = snapshot?.analyticsEnabled ?? false;
  const change = async (next: boolean) => {
    if (saving) return;
    setSaving(true);
    try {
      await preferenceActions.setAnalytics(next);
    } catch {
      notificationStore.addNotification('error', 'Could not save your analytics preference. Try again.');
    } finally {
      setSaving(false);
    }
  };
  return (
    <SettingRow
      title="Share anonymous usage analytics"
      description={`Help improve Quillory with feature usage, success rates, timing, app version and platform sent to ${ANALYTICS.service} in the ${ANALYTICS.region}. No audio, transcripts, dictionary words, account details or session recordings. Turning this off clears this device’s analytics identifier.`}
      disabled={saving}
      control={
        <Switch aria-label="Share anonymous usage analytics" checked={enabled} disabled={snapshot === null || saving} onCheckedChange={(next) => void change(next)} />
      }
    />
  );
}

function AppearanceGroup() {
  const { theme, setTheme } = useTheme();
  return (
    <div className="grid grid-cols-2 gap-2">
      {THEMES.map((definition) => (
        <OptionCard
          key={definition.id}
          selected={theme === definition.id}
          aria-label={`${definition.label} theme`}
          title={definition.description}
          onClick={() => setTheme(definition.id)}
        >
          <span className="mb-2 flex h-10 items-center gap-1.5 rounded-row p-2" style={{ background: definition.preview.bg, border: `1px solid ${definition.preview.accent}33` }}>
            <span className="h-5 flex-1 rounded-chip" style={{ background: definition.preview.card }} />
            <span className="size-2.5 rounded-full" style={{ background: definition.preview.primary }} />
          </span>
          <span className="block text-row-title font-semibold">{definition.label}</span>
          <span className="block text-caption text-text-secondary">{definition.mode === 'dark' ? 'Flat near-black canvas' : 'Neutral grey canvas'}</span>
        </OptionCard>
      ))}
    </div>
  );
}

const isMac = () => /Mac/i.test(navigator.platform || navigator.userAgent);

/**
 * What the two placement rows say about the display: nothing about
 * Wayland until the preferences have said which session this is.
 */
function displaySupportTexts(snapshot: { cursorFollowSupported: boolean } | null, unreadable: boolean): { follow: string; lock: string } {
  if (snapshot === null) return { follow: unreadable ? 'Display support could not be read.' : 'Checking display support…', lock: 'Stop dragging the pill.' };
  if (snapshot.cursorFollowSupported) return { follow: 'Jumps to the monitor your cursor is on.', lock: 'Pin the pill above the dock and stop dragging.' };
  return {
    follow: 'Unavailable on Wayland. Use an X11 session to follow your cursor across monitors.',
    lock: 'Stop dragging the pill. Automatic positioning is unavailable on Wayland.',
  };
}

function WidgetSection() {
  const snapshot = usePreferencesSnapshot();
  const display = displaySupportTexts(snapshot, usePreferencesUnreadable());
  const [saving, setSaving] = useState<string | null>(null);
  const visibility = snapshot?.widgetVisibility ?? 'always';
  const supported = snapshot?.cursorFollowSupported ?? false;
  const locked = snapshot?.widgetLocked ?? false;
  const shortcut = isMac() ? 'Cmd+Shift+Space' : 'Ctrl+Shift+Space';
  const run = async (key: string, action: () => Promise<unknown>, success: string | null, failure: (message: string) => string) => {
    if (saving) return;
    setSaving(key);
    try {
      await action();
      if (success) notificationStore.addNotification('success', success);
    } catch (error) {
      notificationStore.addNotification('error', failure(nativeErrorMessage(error)));
    } finally {
      setSaving(null);
    }
  };
  const visibilityText: Record<WidgetVisibility, [string, string]> = {
    always: ['Always on screen.', 'Widget stays visible on screen.'],
    recording: ['Appears only while you record.', 'Widget appears only while you record.'],
    hidden: [`Hidden — ${shortcut} brings it back.`, `Widget hidden — press ${shortcut} or use the tray menu to bring it back.`],
  };
  return (
    <>
      <SettingsGroupLabel>Placement</SettingsGroupLabel>
      <SettingGroup>
        <SettingRow
          title="Show widget"
          description={visibilityText[visibility][0]}
          disabled={saving === 'visibility'}
          autoWidth
          control={
            <SegmentedControl
              aria-label="Widget visibility"
              size="sm"
              options={[
                { value: 'always', label: 'Always' },
                { value: 'recording', label: 'Recording' },
                { value: 'hidden', label: 'Hidden' },
              ]}
              value={visibility}
              disabled={saving === 'visibility'}
              onChange={(next) =>
                next !== visibility &&
                void run('visibility', () => preferenceActions.setVisibility(next as WidgetVisibility), visibilityText[next as WidgetVisibility][1], (m) => 'Could not update widget visibility: ' + m)
              }
            />
          }
        />
        <SettingRow
          title="Follow cursor across monitors"
          description={display.follow}
          disabled={saving === 'follow' || !supported || locked}
          control={
            <Switch
              aria-label="Follow cursor across monitors"
              checked={supported && (snapshot?.followCursor ?? true)}
              disabled={!supported || saving === 'follow' || locked}
              onCheckedChange={(next) => void run('follow', () => preferenceActions.setFollowCursor(next), null, (m) => m)}
            />
          }
        />
        <SettingRow
          title="Lock position"
          description={display.lock}
          disabled={saving === 'lock'}
          control={
            <Switch
              aria-label="Lock position"
              checked={locked}
              disabled={saving === 'lock'}
              onCheckedChange={(next) =>
                void run(
                  'lock',
                  () => preferenceActions.setLocked(next),
                  next ? 'Widget locked to the bottom-center of your screen' : 'Widget unlocked — drag it anywhere',
                  (m) => 'Could not update lock setting: ' + m,
                )
              }
            />
          }
        />
      </SettingGroup>
    </>
  );
}

function AccountSection() {
  const { user, isAuthenticated, isLoading, startLogin, logout } = useAuth();
  if (isAuthenticated && user)
    return (
      <SettingGroup>
        <div className="flex items-center gap-3 px-3.5 py-3">
          <span className="flex size-9 items-center justify-center rounded-full bg-brand font-mono text-caption font-semibold text-brand-ink">
            {user.email.slice(0, 2).toUpperCase()}
          </span>
          <div className="min-w-0 flex-1">
            <div className="truncate text-row-title font-medium">{user.email}</div>
            <Badge size="sm" variant={user.emailVerified ? 'success' : 'warning'}>
              {user.emailVerified ? 'Verified' : 'Unverified'}
            </Badge>
          </div>
          <Button variant="outline" size="sm" disabled={isLoading} onClick={() => void logout()}>
            {isLoading ? 'Signing out…' : 'Sign out'}
          </Button>
        </div>
      </SettingGroup>
    );
  return (
    <SettingGroup>
      <SettingRow
        title="Not signed in"
        description="Sign in to sync your settings and history across devices."
        control={
          <Button size="sm" disabled={isLoading} onClick={() => void startLogin()}>
            {isLoading ? 'Signing in…' : 'Sign in'}
          </Button>
        }
      />
    </SettingGroup>
  );
}

function AboutSection({ updater }: { updater: Updater }) {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    getVersion().then(
      (v) => live && typeof v === 'string' && setVersion(v),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const support = updater.updateSupport;
  const progress = updater.downloadProgress;
  return (
    <SettingGroup>
      <SettingRow
        title="Version"
        description={support.status ?? (support.canAutoUpdate ? 'Updates install in place.' : 'Updates are managed by your OS.')}
        control={<span className="font-mono text-row text-text-secondary" data-testid="app-version">{version ? `v${version}` : 'Dev build'}</span>}
      />
      {support.canAutoUpdate && (
        <SettingRow
          title="Software update"
          description={updater.isDownloading ? 'Downloading the latest version.' : 'Check Tandrel for a newer build.'}
          autoWidth
          control={
            updater.isDownloading && progress !== null ? (
              <div className="flex w-40 items-center gap-2" data-testid="update-progress">
                <div role="progressbar" aria-label="Update download" aria-valuenow={progress >= 0 ? progress : undefined} className="h-1 flex-1 overflow-hidden rounded-full bg-chip-fill">
                  <div className={cn('h-full bg-primary', progress < 0 && 'w-1/3 animate-pulse')} style={progress >= 0 ? { width: `${progress}%` } : undefined} />
                </div>
                <span className="font-mono text-caption whitespace-nowrap text-text-secondary">{progress < 0 ? 'Downloading…' : `${progress}%`}</span>
              </div>
            ) : (
              <Button
                size="sm"
                variant="outline"
                disabled={!support.canAutoUpdate || support.isLoading || updater.isDownloading}
                // Busy, not disabled, while it checks: the update dialog it may open gives the focus back here.
                aria-disabled={updater.isChecking}
                onClick={() => void updater.checkForUpdates(false)}
              >
                {updater.isChecking ? (
                  <>
                    <Loader2 className="animate-spin" /> Checking…
                  </>
                ) : (
                  'Check for updates'
                )}
              </Button>
            )
          }
        />
      )}
      {support.manualDownloadUrl && support.manualDownloadLabel && (
        <SettingRow
          title="Manual download"
          description="Grab the latest installer from Tandrel."
          autoWidth
          control={
            <Button size="sm" variant="outline" onClick={() => void openUrl(support.manualDownloadUrl!).catch((e) => notificationStore.addNotification('error', nativeErrorMessage(e)))}>
              <Download /> {support.manualDownloadLabel}
            </Button>
          }
        />
      )}
      <SettingRow
        title="Contact"
        description="Questions, bugs, ideas — builders get a reply."
        autoWidth
        control={
          <Button size="sm" variant="outline" onClick={() => void openUrl(`mailto:${supportEmail}`).catch(() => undefined)}>
            <Mail /> {supportEmail}
          </Button>
        }
      />
    </SettingGroup>
  );
}

const HEADINGS: Record<SectionId, [string, string]> = {
  general: ['General', 'How Quillory starts, sounds, and delivers your words.'],
  voice: ['Voice', 'Where your speech is transcribed and which microphone hears it.'],
  widget: ['Widget', 'The floating pill that shows recording status.'],
  account: ['Account', 'Your Tandrel sign-in.'],
  about: ['About', 'Version, updates, and how to reach us.'],
};

function TabRail({ tabs }: { tabs: Tabs<SectionId> }) {
  return (
    <div {...tabs.listProps} className="flex w-44 shrink-0 flex-col gap-0.5">
      {SECTIONS.map(({ id, label, description, icon: Icon }) => {
        const props = tabs.tabProps(id);
        return (
          <button
            key={id}
            type="button"
            {...props}
            aria-label={`${label} — ${description}`}
            title={description}
            className={cn(
              'flex h-8 cursor-pointer items-center gap-2 rounded-row px-2.5 text-row-title',
              props['aria-selected'] ? 'bg-selected-fill font-medium text-text-primary' : 'text-text-secondary hover:bg-hover-fill',
            )}
          >
            <Icon size={15} />
            {label}
          </button>
        );
      })}
    </div>
  );
}

const NO_UPDATER: Updater = {
  checkForUpdates: async () => undefined,
  isChecking: false,
  isDownloading: false,
  downloadProgress: null,
  updateAvailable: false,
  updateVersion: null,
  updateSupport: { bundleType: null, canAutoUpdate: false, isLoading: true, manualDownloadLabel: null, manualDownloadUrl: null, status: null },
  confirmUpdate: async () => undefined,
  dismissUpdate: () => undefined,
};

export default function SettingsView({ updater = NO_UPDATER }: { updater?: Updater }) {
  const [tab, setTab] = useState<SectionId>(() => readStoredTab());
  const choose = (id: SectionId) => {
    setTab(id);
    try {
      localStorage.setItem(SETTINGS_TAB_KEY, id);
    } catch {
      // The choice just is not remembered.
    }
  };
  const tabs = useTabs({ ids: SECTION_IDS, selected: tab, onSelect: choose, label: 'Settings sections', orientation: 'vertical' });
  const [title, blurb] = HEADINGS[tab];
  return (
    <DashboardPage>
      <DashboardPageHeader icon={<Settings />} title="Settings" description="Transcription, widget, and account." />
      <div className="flex gap-5">
        <TabRail tabs={tabs} />
        <div className="flex min-w-0 flex-1 flex-col gap-2" {...tabs.panelProps} data-section={tab}>
          <SettingsPageHeading title={title} blurb={blurb} />
          {tab === 'general' && (
            <>
              <SettingsGroupLabel>Privacy</SettingsGroupLabel>
              <GroupBoundary name="Privacy">
                <SettingGroup>
                  <AnalyticsRow />
                </SettingGroup>
              </GroupBoundary>
              <SettingsGroupLabel>Behavior</SettingsGroupLabel>
              <GroupBoundary name="Behavior">
                <SettingGroup>
                  {SWITCHES.map((setting) => (
                    <SwitchRow key={setting.key} setting={setting} />
                  ))}
                </SettingGroup>
              </GroupBoundary>
              <GroupBoundary name="Formatting">
                <InstructionsCard />
              </GroupBoundary>
              <SettingsGroupLabel>Appearance</SettingsGroupLabel>
              <GroupBoundary name="Appearance">
                <AppearanceGroup />
              </GroupBoundary>
            </>
          )}
          {tab === 'voice' && (
            <>
              <SettingsGroupLabel>Transcription</SettingsGroupLabel>
              <GroupBoundary name="Transcription">
                <Card>
                  <ModelSettingsSection />
                </Card>
              </GroupBoundary>
              <SettingsGroupLabel>Microphone</SettingsGroupLabel>
              <GroupBoundary name="Microphone">
                <MicrophoneGroup />
              </GroupBoundary>
            </>
          )}
          {tab === 'widget' && (
            <GroupBoundary name="Widget">
              <WidgetSection />
            </GroupBoundary>
          )}
          {tab === 'account' && (
            <GroupBoundary name="Account">
              <AccountSection />
            </GroupBoundary>
          )}
          {tab === 'about' && (
            <GroupBoundary name="About">
              <AboutSection updater={updater} />
            </GroupBoundary>
          )}
        </div>
      </div>
    </DashboardPage>
  );
}
