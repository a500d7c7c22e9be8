#pragma once
// Commands that read and change single user settings: the get and set pairs,
// the settings summary, launch at login and the recording cues. Every change
// goes through ConfigState::update, so the preference listener sees it
// before the command's own event leaves.

#include "commands/settings_app.h"
#include "platform/json/record.h"
#include "platform/shell/invocation.h"
#include "storage/config.h"
#include "storage/config_state.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace commands::settings {

// "local": what a summary without "transcription_mode" reads as.
std::string default_transcription_mode();

// The settings summary of the page.
struct AppSettings {
    std::string model;
    std::optional<std::string> language;
    std::string hotkey;
    bool auto_punctuation = true;
    std::optional<std::string> push_to_talk_key;
    std::optional<std::string> toggle_recording_key;
    std::optional<std::string> preferred_input_device;
    std::optional<std::string> fallback_input_device;
    std::string transcription_mode = default_transcription_mode();
    bool show_overlay = true;
    bool auto_hide_overlay_when_idle = false;
    bool operator==(const AppSettings &) const = default;
};

inline auto json_schema(platform::json::Tag<AppSettings>) {
    using namespace platform::json;
    return record<AppSettings>("AppSettings",
        field("model", &AppSettings::model),
        nullable("language", &AppSettings::language),
        field("hotkey", &AppSettings::hotkey),
        field("auto_punctuation", &AppSettings::auto_punctuation),
        nullable("push_to_talk_key", &AppSettings::push_to_talk_key),
        nullable("toggle_recording_key", &AppSettings::toggle_recording_key),
        nullable("preferred_input_device", &AppSettings::preferred_input_device),
        nullable("fallback_input_device", &AppSettings::fallback_input_device),
        defaulted("transcription_mode", &AppSettings::transcription_mode, default_transcription_mode()),
        defaulted("show_overlay", &AppSettings::show_overlay, true),
        defaulted("auto_hide_overlay_when_idle", &AppSettings::auto_hide_overlay_when_idle, false));
}

AppSettings app_settings_from(const storage::config::Config &config);

// The input gain's range; a value that is not finite stores 1.0.
inline constexpr float MIN_INPUT_GAIN = 1.0f;
inline constexpr float MAX_INPUT_GAIN = 12.0f;
float clamp_input_gain(float given);

// The pill style's text, or none for any other text (exact comparison).
std::optional<storage::config::PillStyle> pill_style_from_text(std::string_view text);

// Command bodies, for callers on the native side. Errors are the texts the
// page receives.
std::expected<void, std::string> set_auto_enhance_prompt(bool enabled, storage::ConfigState &config);
std::expected<void, std::string> set_copy_to_clipboard(bool enabled, storage::ConfigState &config);
std::expected<void, std::string> set_mute_system_audio_while_recording(bool enabled, storage::ConfigState &config);
std::expected<void, std::string> set_recording_sound_enabled(bool enabled, storage::ConfigState &config);
std::expected<void, std::string> set_custom_instructions(const std::string &instructions,
                                                         storage::ConfigState &config);
std::expected<void, std::string> set_input_gain(float gain, storage::ConfigState &config);
// Stores the style and emits "pill-style-changed"; answers the style text.
std::expected<std::string, std::string> set_pill_style(SettingsAppHandle &app, std::string_view style,
                                                       storage::ConfigState &config);
// Stores the flag, emits "auto-hide-overlay-when-idle-changed", then shows
// or hides the pill when the overlay is on and the flag really changed.
std::expected<void, std::string> set_auto_hide_overlay_when_idle(SettingsAppHandle &app, bool enabled,
                                                                  storage::ConfigState &config);
AppSettings get_settings(const storage::ConfigState &config);
// Stores the four fields the summary owns, then shows or hides the pill
// and registers the global shortcuts again.
std::expected<void, std::string> update_settings(SettingsAppHandle &app, const AppSettings &settings,
                                                 storage::ConfigState &config);

// The autostart entry that launches the program at login with
// "--autostart".
struct LaunchEntry {
    std::string id;    // the program's identifier: names the entry file
    std::string name;  // shown by the session's autostart list
    std::filesystem::path program;
};
inline constexpr std::string_view AUTOSTART_ARG = "--autostart";
bool get_launch_at_login(const std::string &id);
std::expected<void, std::string> set_launch_at_login(const LaunchEntry &entry, bool enabled);

// Queue a cue for the cue thread; never fail, never wait.
void play_recording_cue(std::string_view phase);
void play_recording_sound_preview();

// IPC routines of the command table.
platform::shell::CommandResult get_auto_enhance_prompt(platform::shell::Invocation &call);
platform::shell::CommandResult get_auto_hide_overlay_when_idle(platform::shell::Invocation &call);
platform::shell::CommandResult get_copy_to_clipboard(platform::shell::Invocation &call);
platform::shell::CommandResult get_custom_instructions(platform::shell::Invocation &call);
platform::shell::CommandResult get_input_gain(platform::shell::Invocation &call);
platform::shell::CommandResult get_mute_system_audio_while_recording(platform::shell::Invocation &call);
platform::shell::CommandResult get_pill_style(platform::shell::Invocation &call);
platform::shell::CommandResult get_recording_sound_enabled(platform::shell::Invocation &call);
platform::shell::CommandResult get_settings(platform::shell::Invocation &call);
platform::shell::CommandResult get_launch_at_login(platform::shell::Invocation &call);

platform::shell::CommandResult set_auto_enhance_prompt(platform::shell::Invocation &call);
platform::shell::CommandResult set_copy_to_clipboard(platform::shell::Invocation &call);
platform::shell::CommandResult set_mute_system_audio_while_recording(platform::shell::Invocation &call);
platform::shell::CommandResult set_recording_sound_enabled(platform::shell::Invocation &call);
platform::shell::CommandResult set_custom_instructions(platform::shell::Invocation &call);
platform::shell::CommandResult set_input_gain(platform::shell::Invocation &call);
platform::shell::CommandResult set_pill_style(platform::shell::Invocation &call);
platform::shell::CommandResult set_auto_hide_overlay_when_idle(platform::shell::Invocation &call);
platform::shell::CommandResult update_settings(platform::shell::Invocation &call);
platform::shell::CommandResult set_launch_at_login(platform::shell::Invocation &call);
platform::shell::CommandResult play_recording_cue(platform::shell::Invocation &call);
platform::shell::CommandResult play_recording_sound_preview(platform::shell::Invocation &call);

}  // namespace commands::settings
