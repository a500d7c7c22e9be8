/**
 * The settings commands outside the preferences snapshot: the on/off
 * switches, the microphone, the input gain and the formatting
 * instructions. Each switch answers its stored value on read.
 */
import { invoke } from './bridge';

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

export const settingsCommands = {
  readSwitch: (key: SwitchSettingKey) => invoke<unknown>(SWITCH_COMMANDS[key].read),
  writeSwitch: (key: SwitchSettingKey, enabled: boolean) => invoke<void>(SWITCH_COMMANDS[key].write, { enabled }),
  playSoundPreview: () => invoke<void>('play_recording_sound_preview'),
  inputGain: () => invoke<unknown>('get_input_gain'),
  setInputGain: (gain: number) => invoke<void>('set_input_gain', { gain }),
  audioInput: () => invoke<MicState>('get_audio_input_state'),
  setInputDevices: (preferredDeviceName: string | null, fallbackDeviceName: string | null) =>
    invoke<MicState>('set_input_device_profile', { preferredDeviceName, fallbackDeviceName }),
  customInstructions: () => invoke<unknown>('get_custom_instructions'),
  setCustomInstructions: (instructions: string) => invoke<void>('set_custom_instructions', { instructions }),
};
