#include "commands/settings.h"

#include "audio/cue.h"
#include "commands/settings_internal.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/log/log.h"
#include "platform/shell/record_arg.h"
#include "platform/unicode/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace commands::settings {
namespace {

using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;
using storage::config::Config;

using detail::TARGET;

// One field set through the settings writer; setting a field to the value it
// has still saves and publishes, so the page always sees its own write land.
template <class F>
std::expected<void, std::string> set_field(storage::ConfigState &config, F &&assign) {
    return config.update([&assign](Config &c) -> std::expected<void, std::string> {
        assign(c);
        return {};
    });
}

template <class Read>
CommandResult getter(const Invocation &call, Read &&read) {
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    return Json(read((*config)->snapshot().config));
}

// A setter with one "enabled" argument.
template <class Body>
CommandResult bool_setter(const Invocation &call, Body &&body) {
    return enabled_command(call, [&body](bool enabled, storage::ConfigState &config) {
        return platform::shell::answer(body(enabled, config));
    });
}

// The executable this process runs from, which the autostart entry starts
// (found on the PATH when the running file cannot be told, as at start-up).
std::filesystem::path executable_path() { return platform::desktop::current_executable().value_or("quillory"); }

// A JSON number as the page's 32-bit gain: beyond the 32-bit range it is
// an infinity, as the conversion of the number would make it.
float gain_from_number(double value) {
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// The 32-bit gain as the page reads it: the number its shortest decimal
// text names, so 2.3 reads back as 2.3 and not as the wider 2.2999999523.
double page_number(float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::strtod(std::string(text, end).c_str(), nullptr);
}

}  // namespace

std::string default_transcription_mode() { return "local"; }

AppSettings app_settings_from(const Config &config) {
    AppSettings settings;
    settings.model = config.transcription.model;
    settings.language = config.transcription.language;
    settings.hotkey = config.hotkeys.activate;
    settings.auto_punctuation = config.transcription.auto_punctuate;
    settings.push_to_talk_key = config.hotkeys.push_to_talk;
    settings.toggle_recording_key = config.hotkeys.toggle_recording;
    settings.preferred_input_device = config.audio.preferred_input_device;
    settings.fallback_input_device = config.audio.fallback_input_device;
    settings.transcription_mode =
            config.transcription.mode == storage::config::TranscriptionMode::cloud ? "cloud" : "local";
    settings.show_overlay = config.ui.show_overlay;
    settings.auto_hide_overlay_when_idle = config.ui.auto_hide_overlay_when_idle;
    return settings;
}

float clamp_input_gain(float given) {
    if (!std::isfinite(given)) return MIN_INPUT_GAIN;
    return std::clamp(given, MIN_INPUT_GAIN, MAX_INPUT_GAIN);
}

std::optional<storage::config::PillStyle> pill_style_from_text(std::string_view text) {
    using storage::config::PillStyle;
    for (PillStyle style : {PillStyle::logo_and_text, PillStyle::logo_only, PillStyle::logo_only_monochrome})
        if (storage::config::text_of(style) == text) return style;
    return std::nullopt;
}

// ---- Single-field setters ---------------------------------------------------

std::expected<void, std::string> set_auto_enhance_prompt(bool enabled, storage::ConfigState &config) {
    platform::log::info(TARGET, "Set auto_enhance_prompt command called: {}", enabled);
    return set_field(config, [enabled](Config &c) { c.output.auto_enhance_prompt = enabled; });
}

std::expected<void, std::string> set_copy_to_clipboard(bool enabled, storage::ConfigState &config) {
    platform::log::info(TARGET, "Set copy_to_clipboard command called: {}", enabled);
    return set_field(config, [enabled](Config &c) { c.output.copy_to_clipboard = enabled; });
}

std::expected<void, std::string> set_mute_system_audio_while_recording(bool enabled, storage::ConfigState &config) {
    platform::log::info(TARGET, "Set mute_system_audio_while_recording command called: {}", enabled);
    return set_field(config, [enabled](Config &c) { c.audio.mute_system_audio_while_recording = enabled; });
}

std::expected<void, std::string> set_recording_sound_enabled(bool enabled, storage::ConfigState &config) {
    platform::log::info(TARGET, "Set recording_sound_enabled command called: {}", enabled);
    return set_field(config, [enabled](Config &c) { c.audio.recording_sound_enabled = enabled; });
}

std::expected<void, std::string> set_custom_instructions(const std::string &instructions,
                                                         storage::ConfigState &config) {
    // The text is the user's own writing: only its length is logged.
    platform::log::info(TARGET, "Set custom instructions called ({} chars)",
                        platform::unicode::scalar_count(instructions));
    return set_field(config, [&instructions](Config &c) { c.instructions.custom_instructions = instructions; });
}

std::expected<void, std::string> set_input_gain(float gain, storage::ConfigState &config) {
    const float stored = clamp_input_gain(gain);
    platform::log::info(TARGET, "Set input_gain command called: {} (clamped: {})", gain, stored);
    return set_field(config, [stored](Config &c) { c.audio.input_gain = stored; });
}

// ---- Pill style and auto-hide ---------------------------------------------

std::expected<std::string, std::string> set_pill_style(SettingsAppHandle &app, std::string_view style,
                                                       storage::ConfigState &config) {
    platform::log::info(TARGET, "Set pill style called: {}", style);
    const auto parsed = pill_style_from_text(style);
    if (!parsed) return std::unexpected("Invalid pill style: " + std::string(style));
    if (auto saved = set_field(config, [&parsed](Config &c) { c.ui.pill_style = *parsed; }); !saved)
        return std::unexpected(saved.error());
    (void)app.emit("pill-style-changed", Json(std::string(style)));
    return std::string(style);
}

std::expected<void, std::string> set_auto_hide_overlay_when_idle(SettingsAppHandle &app, bool enabled,
                                                                  storage::ConfigState &config) {
    platform::log::info(TARGET, "Set auto_hide_overlay_when_idle command called: {}", enabled);
    bool was_enabled = false;
    bool overlay_on = false;
    auto saved = config.update([&](Config &c) -> std::expected<void, std::string> {
        was_enabled = c.ui.auto_hide_overlay_when_idle;
        overlay_on = c.ui.show_overlay;
        c.ui.auto_hide_overlay_when_idle = enabled;
        return {};
    });
    if (!saved) return saved;
    (void)app.emit("auto-hide-overlay-when-idle-changed", Json(enabled));
    // Decided from the values this change saw, not a fresh snapshot.
    if (overlay_on && was_enabled != enabled) (void)app.set_pill_visible(!enabled);
    return {};
}

// ---- Settings summary -------------------------------------------------------

AppSettings get_settings(const storage::ConfigState &config) {
    platform::log::info(TARGET, "Get settings command called");
    return app_settings_from(config.snapshot().config);
}

std::expected<void, std::string> update_settings(SettingsAppHandle &app, const AppSettings &settings,
                                                 storage::ConfigState &config) {
    platform::log::info(TARGET, "Update settings command called");
    // The summary owns only these four fields; the rest of it is read-only
    // here and has commands of its own.
    auto saved = config.update([&settings](Config &c) -> std::expected<void, std::string> {
        c.hotkeys.activate = settings.hotkey;
        c.transcription.auto_punctuate = settings.auto_punctuation;
        c.ui.show_overlay = settings.show_overlay;
        c.ui.auto_hide_overlay_when_idle = settings.auto_hide_overlay_when_idle;
        return {};
    });
    if (!saved) return saved;
    (void)app.set_pill_visible(settings.show_overlay && !settings.auto_hide_overlay_when_idle);
    if (auto registered = app.register_hotkeys(); !registered)
        platform::log::warn(TARGET, "Failed to re-register global hotkey after settings update: {}",
                            registered.error());
    return {};
}

// ---- Launch at login --------------------------------------------------------

bool get_launch_at_login(const std::string &id) { return platform::desktop::is_autostart_enabled(id); }

std::expected<void, std::string> set_launch_at_login(const LaunchEntry &entry, bool enabled) {
    platform::log::info(TARGET, "set_launch_at_login: {}", enabled);
    if (enabled)
        return platform::desktop::enable_autostart(entry.id, entry.name, entry.program, {std::string(AUTOSTART_ARG)});
    return platform::desktop::disable_autostart(entry.id);
}

// ---- Recording cues ---------------------------------------------------------

void play_recording_cue(std::string_view phase) { ::audio::cue::play_for_phase_name(phase); }

void play_recording_sound_preview() { ::audio::cue::send(::audio::cue::CueRequest::Preview); }

// ---- IPC routines -----------------------------------------------------------

CommandResult get_auto_enhance_prompt(Invocation &call) {
    return getter(call, [](const Config &c) { return c.output.auto_enhance_prompt; });
}
CommandResult get_auto_hide_overlay_when_idle(Invocation &call) {
    return getter(call, [](const Config &c) { return c.ui.auto_hide_overlay_when_idle; });
}
CommandResult get_copy_to_clipboard(Invocation &call) {
    return getter(call, [](const Config &c) { return c.output.copy_to_clipboard; });
}
CommandResult get_custom_instructions(Invocation &call) {
    return getter(call, [](const Config &c) { return c.instructions.custom_instructions; });
}
CommandResult get_input_gain(Invocation &call) {
    return getter(call, [](const Config &c) { return page_number(c.audio.input_gain); });
}
CommandResult get_mute_system_audio_while_recording(Invocation &call) {
    return getter(call, [](const Config &c) { return c.audio.mute_system_audio_while_recording; });
}
CommandResult get_pill_style(Invocation &call) {
    return getter(call, [](const Config &c) { return std::string(storage::config::text_of(c.ui.pill_style)); });
}
CommandResult get_recording_sound_enabled(Invocation &call) {
    return getter(call, [](const Config &c) { return c.audio.recording_sound_enabled; });
}

CommandResult get_settings(Invocation &call) {
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    return platform::json::to_value(get_settings(**config));
}

CommandResult get_launch_at_login(Invocation &call) {
    if (!call.shell) return Json(false);
    return Json(get_launch_at_login(call.shell->context().identifier));
}

CommandResult set_auto_enhance_prompt(Invocation &call) {
    return bool_setter(call, [](bool on, storage::ConfigState &c) { return set_auto_enhance_prompt(on, c); });
}
CommandResult set_copy_to_clipboard(Invocation &call) {
    return bool_setter(call, [](bool on, storage::ConfigState &c) { return set_copy_to_clipboard(on, c); });
}
CommandResult set_mute_system_audio_while_recording(Invocation &call) {
    return bool_setter(call,
                       [](bool on, storage::ConfigState &c) { return set_mute_system_audio_while_recording(on, c); });
}
CommandResult set_recording_sound_enabled(Invocation &call) {
    return bool_setter(call, [](bool on, storage::ConfigState &c) { return set_recording_sound_enabled(on, c); });
}

CommandResult set_custom_instructions(Invocation &call) {
    auto instructions = platform::shell::arg<std::string>(call, "instructions");
    if (!instructions) return std::unexpected(instructions.error());
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    return platform::shell::answer(set_custom_instructions(*instructions, **config));
}

CommandResult set_input_gain(Invocation &call) {
    // Strict: a boolean is not a gain.
    auto gain = platform::shell::record_arg<double>(call, "gain");
    if (!gain) return std::unexpected(gain.error());
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    return platform::shell::answer(set_input_gain(gain_from_number(*gain), **config));
}

CommandResult set_pill_style(Invocation &call) {
    auto style = platform::shell::arg<std::string>(call, "style");
    if (!style) return std::unexpected(style.error());
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    auto app = app_handle_of(call.shell);
    auto done = set_pill_style(*app, *style, **config);
    if (!done) return std::unexpected(Json(done.error()));
    return Json(*done);
}

CommandResult set_auto_hide_overlay_when_idle(Invocation &call) {
    auto enabled = platform::shell::arg<bool>(call, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    auto app = app_handle_of(call.shell);
    return platform::shell::answer(set_auto_hide_overlay_when_idle(*app, *enabled, **config));
}

CommandResult update_settings(Invocation &call) {
    auto settings = platform::shell::record_arg<AppSettings>(call, "settings");
    if (!settings) return std::unexpected(settings.error());
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    auto app = app_handle_of(call.shell);
    return platform::shell::answer(update_settings(*app, *settings, **config));
}

CommandResult set_launch_at_login(Invocation &call) {
    auto enabled = platform::shell::arg<bool>(call, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    if (!call.shell) return std::unexpected(Json("The application shell is not running"));
    const auto &context = call.shell->context();
    return platform::shell::answer(set_launch_at_login(LaunchEntry{context.identifier, context.product_name, executable_path()},
                                         *enabled));
}

CommandResult play_recording_cue(Invocation &call) {
    auto phase = platform::shell::arg<std::string>(call, "phase");
    if (!phase) return std::unexpected(phase.error());
    play_recording_cue(*phase);
    return Json(nullptr);
}

CommandResult play_recording_sound_preview(Invocation &) {
    play_recording_sound_preview();
    return Json(nullptr);
}

}  // namespace commands::settings
