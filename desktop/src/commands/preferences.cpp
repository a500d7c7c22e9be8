/*
 * Presents the stored settings as one revisioned preferences record and changes them one
 * preference at a time. A setter stores its change, directly or through the settings and window
 * modules, and answers a record read afterwards. Events take another path: the listener installed
 * by attach() compares each published settings copy with the last one it recorded and emits
 * "preferences-changed" if a shown preference differs. The command routines at the end unpack the
 * arguments, call the function of the same name and convert its result to JSON.
 */
#include "commands/preferences.h"

#include "analytics/analytics.h"
#include "commands/settings.h"
#include "commands/window.h"
#include "injection/linux.h"
#include "platform/log/log.h"
#include "platform/shell/record_arg.h"
#include "platform/util/uuid.h"

#include <mutex>
#include <string>

namespace commands::preferences {
namespace {

using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;
using quillory_contracts::PillStyle;
using storage::config::Config;

constexpr std::string_view TARGET = "quillory_desktop_lib::commands::preferences";

bool is_x11_session() {
    return injection::linux::detect_display_server() == injection::linux::DisplayServer::x11;
}

// Maps the storage enum to the page's enum of the same names. With no default label, compilers can
// warn about an unhandled style; a value outside the enum ends as logo_and_text.
PillStyle page_style(storage::config::PillStyle style) {
    switch (style) {
    case storage::config::PillStyle::logo_only:
        return PillStyle::logo_only;
    case storage::config::PillStyle::logo_only_monochrome:
        return PillStyle::logo_only_monochrome;
    case storage::config::PillStyle::logo_and_text:
        break;
    }
    return PillStyle::logo_and_text;
}

// The five preferences the page shows; whether the cursor can be followed
// is a fact of the session, not a preference.
bool preferences_differ(const PreferencesSnapshot &a, const PreferencesSnapshot &b) {
    // The revision is left out on purpose of this comparison: storing an unrelated setting raises
    // it, yet there is nothing new to show.
    return a.analytics_enabled != b.analytics_enabled || a.pill_style != b.pill_style ||
           a.widget_visibility != b.widget_visibility || a.widget_locked != b.widget_locked ||
           a.follow_cursor != b.follow_cursor;
}

// Read after the store, so the answer can already include a concurrent change by someone else; its
// revision tells which settings copy it shows.
PreferenceResult fresh(const storage::ConfigState &config) { return get_preferences_snapshot(config); }

// ---- IPC plumbing -----------------------------------------------------------

CommandResult as_result(const PreferenceResult &result) {
    if (!result) return std::unexpected(platform::json::to_value(result.error()));
    return platform::json::to_value(*result);
}

template <class Body>
CommandResult preference_command(const Invocation &call, Body &&body) {
    // The lambda refers to body instead of copying it, so it must not be kept beyond this call.
    return settings::enabled_command(call, [&body](bool enabled, storage::ConfigState &config) {
        return as_result(body(enabled, config));
    });
}

// What the listener keeps between notifications.
struct ListenerState {
    std::shared_ptr<settings::SettingsAppHandle> app;
    std::mutex mutex;
    PreferencesSnapshot recorded;
};

}  // namespace

// Folds two stored flags into three values: overlay on with auto-hide is recording, overlay on
// without it is always, and overlay off is hidden.
WidgetVisibility visibility_of(const storage::config::UiConfig &ui) {
    if (!ui.show_overlay) return WidgetVisibility::hidden;
    return ui.auto_hide_overlay_when_idle ? WidgetVisibility::recording : WidgetVisibility::always;
}

PreferencesSnapshot snapshot_of(const Config &config, std::uint64_t generation) {
    PreferencesSnapshot snapshot;
    snapshot.revision = generation;
    snapshot.pill_style = page_style(config.ui.pill_style);
    snapshot.widget_visibility = visibility_of(config.ui);
    snapshot.widget_locked = config.ui.lock_position;
    snapshot.follow_cursor = config.ui.follow_cursor_to_monitor;
    // The one field taken from the running session and not from the settings copy, so it can
    // differ between two records of the same revision.
    snapshot.cursor_follow_supported = is_x11_session();
    snapshot.analytics_enabled = config.analytics.enabled;
    return snapshot;
}

PreferencesSnapshot snapshot_of(const storage::ConfigSnapshot &snapshot) {
    return snapshot_of(snapshot.config, snapshot.generation);
}

NativeError error(std::string_view detail) {
    platform::log::warn(TARGET, "Preference update failed: {}", detail);
    return NativeError{std::string(ERROR_CODE), std::string(ERROR_MESSAGE),
                       quillory_contracts::Recovery::resolve_locally};
}

PreferencesSnapshot get_preferences_snapshot(const storage::ConfigState &config) {
    return snapshot_of(config.snapshot());
}

PreferenceResult set_widget_visibility(settings::SettingsAppHandle &app, WidgetVisibility visibility,
                                       storage::ConfigState &config) {
    // Both flags change in one update, so listeners never see a half-changed pair. Hidden stores
    // false and false, recording true and true, always true and false; visibility_of reads each
    // pair back as the same value.
    auto saved = config.update([visibility](Config &c) -> std::expected<void, std::string> {
        c.ui.show_overlay = visibility != WidgetVisibility::hidden;
        c.ui.auto_hide_overlay_when_idle = visibility == WidgetVisibility::recording;
        return {};
    });
    if (!saved) return std::unexpected(error(saved.error()));
    // The listener has run by now, so "preferences-changed" leaves before
    // anything below.
    if (visibility == WidgetVisibility::always) {
        app.surface_pill();
    } else if (auto hidden = app.set_pill_visible(false); !hidden) {
        // The setting is already stored by now; this error reports the pill alone and does not
        // roll the store back.
        return std::unexpected(error(hidden.error()));
    }
    (void)app.emit("auto-hide-overlay-when-idle-changed", Json(visibility == WidgetVisibility::recording));
    return fresh(config);
}

PreferenceResult set_preference_analytics(bool enabled, storage::ConfigState &config) {
    auto saved = config.update([enabled](Config &c) -> std::expected<void, std::string> {
        // Switching on what is already on keeps the installation id; without this test every
        // repeat would replace it.
        if (c.analytics.enabled == enabled) return {};
        c.analytics.enabled = enabled;
        // A new id on every switch-on, so events from before a switch-off can
        // never be joined to later ones.
        if (enabled)
            c.analytics.installation_id = platform::util::new_uuid_v4_string();
        else
            c.analytics.installation_id.reset();
        return {};
    });
    if (!saved) return std::unexpected(error(saved.error()));
    // Raised on every store, not only on a change: the sender then drops
    // what it is sending or about to retry and checks the setting afresh.
    analytics::raise_consent();
    return fresh(config);
}

PreferenceResult set_preference_pill_style(settings::SettingsAppHandle &app, PillStyle style,
                                           storage::ConfigState &config) {
    // The settings function takes the style as text, so the enum is converted to its JSON name
    // first.
    auto done = settings::set_pill_style(app, platform::json::text_of(style), config);
    if (!done) return std::unexpected(error(done.error()));
    return fresh(config);
}

PreferenceResult set_preference_follow_cursor(bool enabled, storage::ConfigState &config) {
    if (auto done = window::set_cursor_follow_enabled(config, enabled); !done) return std::unexpected(error(done.error()));
    return fresh(config);
}

PreferenceResult set_preference_widget_locked(settings::SettingsAppHandle &app, bool enabled,
                                              storage::ConfigState &config) {
    if (auto done = window::set_lock_position(app, config, enabled); !done) return std::unexpected(error(done.error()));
    return fresh(config);
}

void attach(std::shared_ptr<settings::SettingsAppHandle> app, storage::ConfigState &config) {
    auto state = std::make_shared<ListenerState>();
    state->app = std::move(app);
    // The starting point for comparison, set before the listener exists, so the first notification
    // is measured against real settings and not against an empty record.
    state->recorded = snapshot_of(config.snapshot());
    config.set_listener([state](const storage::ConfigSnapshot &published) {
        // Built before the lock: asking the session is the slow part.
        const PreferencesSnapshot candidate = snapshot_of(published);
        std::lock_guard lock(state->mutex);
        // Notifications of concurrent changes can arrive in either order;
        // an older one than the record is stale.
        if (state->recorded.revision >= candidate.revision) return;
        // Compared before the record is overwritten on the next line, which happens even when
        // nothing shown has changed, so the revision keeps advancing. With 5 recorded, a 7 that
        // overtakes 6 is recorded, and the late 6 is then dropped above.
        const bool changed = preferences_differ(state->recorded, candidate);
        state->recorded = candidate;
        // Emitted under the lock, so events leave in revision order.
        if (changed) (void)state->app->emit("preferences-changed", platform::json::to_value(candidate));
    });
}

void attach(platform::shell::Shell &app, storage::ConfigState &config) {
    // The listener's state becomes the only owner of this wrapper and keeps it alive as long as
    // the listener is installed.
    attach(std::make_shared<settings::ShellSettingsApp>(app), config);
}

// ---- IPC routines -----------------------------------------------------------

CommandResult get_preferences_snapshot(Invocation &call) {
    auto config = settings::config_of(call);
    if (!config) return std::unexpected(config.error());
    return platform::json::to_value(get_preferences_snapshot(**config));
}

CommandResult set_widget_visibility(Invocation &call) {
    // Decoded before the settings are looked up, so a malformed argument fails without changing
    // anything.
    auto visibility = platform::shell::record_arg<WidgetVisibility>(call, "visibility");
    if (!visibility) return std::unexpected(visibility.error());
    auto config = settings::config_of(call);
    if (!config) return std::unexpected(config.error());
    // Held in a local for the whole call, because the setter takes only a reference.
    auto app = settings::app_handle_of(call.shell);
    return as_result(set_widget_visibility(*app, *visibility, **config));
}

CommandResult set_preference_analytics(Invocation &call) {
    // The lambda picks the overload: the name also stands for this routine, so it could not be
    // passed to the template by itself.
    return preference_command(call, [](bool on, storage::ConfigState &c) { return set_preference_analytics(on, c); });
}

CommandResult set_preference_pill_style(Invocation &call) {
    auto style = platform::shell::record_arg<PillStyle>(call, "style");
    if (!style) return std::unexpected(style.error());
    auto config = settings::config_of(call);
    if (!config) return std::unexpected(config.error());
    auto app = settings::app_handle_of(call.shell);
    // Failures of the setter arrive as the generic preference error, while a bad argument or
    // missing settings were passed on above as they came.
    return as_result(set_preference_pill_style(*app, *style, **config));
}

CommandResult set_preference_follow_cursor(Invocation &call) {
    return preference_command(call,
                           [](bool on, storage::ConfigState &c) { return set_preference_follow_cursor(on, c); });
}

CommandResult set_preference_widget_locked(Invocation &call) {
    auto app = settings::app_handle_of(call.shell);
    // Capturing the local handle by reference works because the command body runs before this
    // routine returns.
    return preference_command(call, [&app](bool on, storage::ConfigState &c) {
        return set_preference_widget_locked(*app, on, c);
    });
}

}  // namespace commands::preferences
