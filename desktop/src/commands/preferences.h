#pragma once
// The pill and analytics preferences as one revisioned record for the page,
// the commands that change one preference and answer a fresh record, and
// the settings listener that pushes "preferences-changed" whoever changed a
// preference.

#include "commands/settings_app.h"
#include "contracts/native_error.h"
#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"
#include "contracts/preferences.h"
#include "storage/config_state.h"

#include <expected>
#include <memory>
#include <string_view>

namespace commands::preferences {

using quillory_contracts::NativeError;
using quillory_contracts::PreferencesSnapshot;
using quillory_contracts::WidgetVisibility;

using PreferenceResult = std::expected<PreferencesSnapshot, NativeError>;

inline constexpr std::string_view ERROR_CODE = "PREFERENCE_UPDATE_FAILED";
inline constexpr std::string_view ERROR_MESSAGE =
        "Could not update this preference. Check available storage and try again.";

// The record of one settings copy; its revision is the copy's generation.
// Whether the cursor can be followed is asked of the session each time.
PreferencesSnapshot snapshot_of(const storage::config::Config &config, std::uint64_t generation);
PreferencesSnapshot snapshot_of(const storage::ConfigSnapshot &snapshot);

// How a visibility is stored and read back: a pair with the overlay off
// reads as hidden whatever auto-hide says.
WidgetVisibility visibility_of(const storage::config::UiConfig &ui);

// Logs the detail (it never reaches the page) and answers the generic
// preference error.
NativeError error(std::string_view detail);

// Command bodies.
PreferencesSnapshot get_preferences_snapshot(const storage::ConfigState &config);
PreferenceResult set_widget_visibility(settings::SettingsAppHandle &app, WidgetVisibility visibility,
                                       storage::ConfigState &config);
PreferenceResult set_preference_analytics(bool enabled, storage::ConfigState &config);
PreferenceResult set_preference_pill_style(settings::SettingsAppHandle &app, quillory_contracts::PillStyle style,
                                           storage::ConfigState &config);
PreferenceResult set_preference_follow_cursor(bool enabled, storage::ConfigState &config);
PreferenceResult set_preference_widget_locked(settings::SettingsAppHandle &app, bool enabled,
                                              storage::ConfigState &config);

// Installs the settings listener that emits "preferences-changed" when one
// of the five preferences changed, in revision order. Called once by setup,
// right after the live settings exist; nothing is emitted by attaching.
void attach(std::shared_ptr<settings::SettingsAppHandle> app, storage::ConfigState &config);
void attach(platform::shell::Shell &app, storage::ConfigState &config);

// IPC routines of the command table.
platform::shell::CommandResult get_preferences_snapshot(platform::shell::Invocation &call);
platform::shell::CommandResult set_widget_visibility(platform::shell::Invocation &call);
platform::shell::CommandResult set_preference_analytics(platform::shell::Invocation &call);
platform::shell::CommandResult set_preference_pill_style(platform::shell::Invocation &call);
platform::shell::CommandResult set_preference_follow_cursor(platform::shell::Invocation &call);
platform::shell::CommandResult set_preference_widget_locked(platform::shell::Invocation &call);

}  // namespace commands::preferences
