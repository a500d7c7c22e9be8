/**
 * The settings commands outside the preferences snapshot: the on/off
 * switches, the microphone, the input gain and the formatting
 * instructions. Each switch answers its stored value on read; every
 * reply is read through its check, so a malformed one is a failure of its
 * call and never reaches a view.
 */
import { invoke } from './bridge';
import { bool, finite, invokeChecked, list, record, text, textOrNull } from './recordChecks';

export type SwitchSettingKey = 'launch' | 'sounds' | 'mute' | 'copy' | 'enhance';

const SWITCH_COMMANDS: Record<SwitchSettingKey, { read: string; write: string }> = {
  launch: { read: 'get_launch_at_login', write: 'set_launch_at_login' },
  sounds: { read: 'get_recording_sound_enabled', write: 'set_recording_sound_enabled' },
  mute: { read: 'get_mute_system_audio_while_recording', write: 'set_mute_system_audio_while_recording' },
  copy: { read: 'get_copy_to_clipboard', write: 'set_copy_to_clipboard' },
  enhance: { read: 'get_auto_enhance_prompt', write: 'set_auto_enhance_prompt' },
};

/** The microphone state as the native side reports it. */
export interface MicState {
  devices: { name: string; is_default: boolean }[];
  preferred_device_name: string | null;
  fallback_device_name: string | null;
  active_device_name: string | null;
  active_device_is_default: boolean;
  preferred_device_available: boolean;
  fallback_device_available: boolean;
  using_fallback_profile: boolean;
  using_fallback_input: boolean;
  is_recording: boolean;
  error: string | null;
}

const DEVICE_NAME = text(1024);

export const isMicState = record({
  devices: list(256, record({ name: DEVICE_NAME, is_default: bool })),
  preferred_device_name: textOrNull(1024),
  fallback_device_name: textOrNull(1024),
  active_device_name: textOrNull(1024),
  active_device_is_default: bool,
  preferred_device_available: bool,
  fallback_device_available: bool,
  using_fallback_profile: bool,
  using_fallback_input: bool,
  is_recording: bool,
  error: textOrNull(4096),
});

export const INVALID_SETTING = 'Invalid native setting';
export const INVALID_MIC_STATE = 'Invalid native microphone state';

export const settingsCommands = {
  readSwitch: (key: SwitchSettingKey) => invokeChecked<boolean>(SWITCH_COMMANDS[key].read, {}, bool, INVALID_SETTING),
  writeSwitch: (key: SwitchSettingKey, enabled: boolean) => invoke<void>(SWITCH_COMMANDS[key].write, { enabled }),
  playSoundPreview: () => invoke<void>('play_recording_sound_preview'),
  inputGain: () => invokeChecked<number>('get_input_gain', {}, finite, INVALID_SETTING),
  setInputGain: (gain: number) => invoke<void>('set_input_gain', { gain }),
  audioInput: () => invokeChecked<MicState>('get_audio_input_state', {}, isMicState, INVALID_MIC_STATE),
  setInputDevices: (preferredDeviceName: string | null, fallbackDeviceName: string | null) =>
    invokeChecked<MicState>('set_input_device_profile', { preferredDeviceName, fallbackDeviceName }, isMicState, INVALID_MIC_STATE),
  customInstructions: () => invokeChecked<string>('get_custom_instructions', {}, text(100_000), INVALID_SETTING),
  setCustomInstructions: (instructions: string) => invoke<void>('set_custom_instructions', { instructions }),
};
