// The per-window command permissions as the program carries them: the four
// lists (pill only, both windows, dashboard only, refused everywhere), the
// order of entries, and the check the shell makes before any dispatch.
#include "main/invoke_handler.h"
#include "platform/shell/access.h"
#include "platform/shell/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using platform::shell::admits;

// These 14 names, 13 of the program's own and one `plugin:` name, must pass for the label "main"
// and fail for "dashboard". Moving a command to another window means changing the access table and
// the matching list here together, because the tests compare both the answers and the full set of
// names.
const std::vector<std::string> PILL_ONLY = {
    "cancel_recording_session", "play_recording_cue", "polish_last_transcription", "resize_widget_to_content",
    "reveal_widget_for_notification", "save_widget_position", "set_widget_cursor_zones",
    "set_widget_dragging", "show_dashboard", "show_widget_window", "start_recording", "stop_recording",
    "transcribe_and_inject", "plugin:window|hide",
};

// A name both windows may call belongs here alone and not in the two single-window lists, since
// each of those expects the other window to be refused.
const std::vector<std::string> BOTH = {
    "capture_analytics", "check_session", "correct_last_dictation", "get_auth_state",
    "get_preferences_snapshot", "get_transcription_snapshot", "get_window_label", "init_auth",
    "open_support_email", "refresh_tokens", "vocabulary_suggestions", "plugin:event|listen",
    "plugin:event|unlisten", "plugin:crash-relay|breadcrumb", "plugin:crash-relay|envelope",
    "plugin:window|start_dragging",
};

// 98 names, 88 of them without the `plugin:` prefix. Together with the 24 unprefixed names of the
// two lists above they make the 112 counted further down, and 14 + 16 + 98 makes the 128 allowed
// names, so an addition here has to raise those totals too.
const std::vector<std::string> DASHBOARD_ONLY = {
    "broadcast_theme_change", "cancel_model_operation", "check_permissions", "clear_history",
    "delete_history_record", "delete_model", "export_history", "fallback_macos_ptt_to_control_option",
    "get_app_update_state", "get_audio_input_state", "get_auto_enhance_prompt", "get_copy_to_clipboard",
    "get_correction_shortcut", "get_custom_instructions", "get_dictionary_enabled", "get_history_page",
    "get_input_gain", "get_launch_at_login", "get_managed_push_to_talk_key", "get_model_operation",
    "get_models", "get_mute_system_audio_while_recording", "get_ptt_listener_status", "get_push_to_talk_key",
    "get_recommended_single_key_push_to_talk", "get_recording_sound_enabled", "get_settings",
    "get_statistics_snapshot", "handle_auth_callback", "history_correct", "history_record", "logout",
    "open_input_monitoring_settings", "open_microphone_privacy_settings", "pause_hotkey_listener",
    "play_recording_sound_preview", "quit_app", "relaunch_app", "request_input_monitoring_access",
    "request_permissions", "reset_push_to_talk_key", "resume_hotkey_listener", "retry_macos_ptt_fn",
    "save_stats_image", "select_transcription_target", "set_auto_enhance_prompt", "set_copy_to_clipboard",
    "set_correction_shortcut", "set_custom_instructions", "set_dictionary_enabled",
    "set_input_device_profile", "set_input_gain", "set_launch_at_login",
    "set_mute_system_audio_while_recording", "set_preference_analytics", "set_preference_follow_cursor",
    "set_preference_pill_style", "set_preference_widget_locked", "set_push_to_talk_key",
    "set_recording_sound_enabled", "set_toggle_recording_key", "set_widget_visibility", "start_web_login",
    "vocabulary_accept_suggestion", "vocabulary_auto_detected_entries", "vocabulary_dismiss_all_suggestions",
    "vocabulary_dismiss_suggestion", "vocabulary_export", "vocabulary_export_file",
    "vocabulary_import_preview", "vocabulary_list", "vocabulary_mark_suspicious_entries_reviewed",
    "vocabulary_mutate", "vocabulary_preview", "vocabulary_query", "vocabulary_remove",
    "vocabulary_remove_auto_detected_entries", "vocabulary_remove_suspicious_entries", "vocabulary_snapshot",
    "vocabulary_suspicious_entries", "vocabulary_suspicious_summary", "vocabulary_sync_disable",
    "vocabulary_sync_enable", "vocabulary_sync_enable_preview", "vocabulary_sync_now",
    "vocabulary_sync_resolve", "vocabulary_sync_status", "vocabulary_upsert", "plugin:resources|close",
    "plugin:shell|open", "plugin:updater|check", "plugin:updater|download_and_install", "plugin:window|close",
    "plugin:window|internal_toggle_maximize", "plugin:window|minimize", "plugin:window|toggle_maximize",
    "plugin:app|version", "plugin:app|bundle_type",
};

// Refused commands stay registered in the command table, so native code can still reach them: the
// settings probe runs update_settings and set_auto_hide_overlay_when_idle that way. The access
// table carries a denied rule for each of these 41 names, which sets them apart from an unknown
// name, although a page is refused both.
const std::vector<std::string> REFUSED = {
    "any_model_downloaded", "download_model", "ensure_fn_key_do_nothing", "get_auto_hide_overlay_when_idle",
    "get_cloud_provider", "get_cursor_follow_enabled", "get_history", "get_lock_position", "get_pill_style",
    "get_push_to_talk_display", "get_recording_duration", "get_statistics", "get_toggle_recording_display",
    "get_toggle_recording_key", "get_transcription_mode", "hide_dashboard", "hide_widget_window",
    "is_model_loaded", "is_push_to_talk_configured", "is_push_to_talk_ready", "is_push_to_talk_running",
    "is_recording", "load_model", "reset_toggle_recording_key", "reset_widget_position",
    "restore_fn_key_setting", "set_auto_hide_overlay_when_idle", "set_cloud_language", "set_cloud_provider",
    "set_cursor_follow_enabled", "set_input_device_preference", "set_lock_position", "set_overlay_visible",
    "set_pill_style", "set_setup_mode", "set_transcription_mode", "set_widget_mode",
    "start_push_to_talk_listener", "toggle_dashboard", "transcribe", "update_settings",
};

const platform::shell::AccessTable &table() {
    // Static because the function returns a reference into the context. It is generated on the
    // first call, and the tests that share it afterwards only read it.
    static const platform::shell::AppContext context = platform::shell::generate_context();
    return context.access;
}

// The last argument says that the page comes from the program's own origin. It is true here so
// that only the command name and the window label decide; the pill's label is "main".
bool pill(const std::string &command) { return admits(table(), command, "main", true); }
bool dashboard(const std::string &command) { return admits(table(), command, "dashboard", true); }

// Asks about each name once per window, so a permission that is too wide fails just as a missing
// one does: start_recording must give true for the pill and false for the dashboard, get_settings
// the reverse.
TEST(ShellAccess, EachListIsAdmittedExactlyWhereItBelongs) {
    struct Case {
        const char *name;
        const std::vector<std::string> *commands;
        bool in_pill, in_dashboard;
    };
    for (const Case &c : {Case{"pill only", &PILL_ONLY, true, false}, Case{"both", &BOTH, true, true},
                          Case{"dashboard only", &DASHBOARD_ONLY, false, true},
                          Case{"refused", &REFUSED, false, false}})
        for (const auto &command : *c.commands) {
            EXPECT_EQ(pill(command), c.in_pill) << c.name << ": " << command;
            EXPECT_EQ(dashboard(command), c.in_dashboard) << c.name << ": " << command;
        }
}

// Comparing whole sets catches a rule added to the table without a name in the lists, which the
// name-by-name test above would not notice.
TEST(ShellAccess, TableHoldsTheListsAndNothingElse) {
    std::set<std::string> allowed, denied;
    for (const auto &rule : table().allowed) allowed.emplace(rule.command);
    for (const auto &rule : table().denied) denied.emplace(rule.command);
    std::set<std::string> expected(PILL_ONLY.begin(), PILL_ONLY.end());
    expected.insert(BOTH.begin(), BOTH.end());
    expected.insert(DASHBOARD_ONLY.begin(), DASHBOARD_ONLY.end());
    EXPECT_EQ(allowed, expected);
    // The fixed count guards the lists themselves: a name written in two of the three collapses in
    // the set and leaves 127, even when table and lists agree.
    EXPECT_EQ(allowed.size(), 126u + 2u);  // with the version and package-type queries of the dashboard
    EXPECT_EQ(denied, std::set<std::string>(REFUSED.begin(), REFUSED.end()));
    EXPECT_EQ(denied.size(), 41u);

    // Of the 128 names 16 start with `plugin:` (1 for the pill, 5 for both, 10 for the dashboard),
    // which leaves 112.
    const auto own = std::count_if(allowed.begin(), allowed.end(), [](const std::string &c) { return !c.starts_with("plugin:"); });
    EXPECT_EQ(own, 112);
}

TEST(ShellAccess, EntriesAreSortedAndOrderedDashboardFirst) {
    for (const auto *rules : {&table().allowed, &table().denied}) {
        // The comparison is strict, so equal neighbours pass and only a command smaller than the
        // one before it fails.
        EXPECT_TRUE(std::is_sorted(rules->begin(), rules->end(),
                                   [](const auto &a, const auto &b) { return a.command < b.command; }));
        // A rule for a single window has no order to check and is passed over.
        for (const auto &rule : *rules)
            if (rule.windows.size() == 2) {
                EXPECT_EQ(rule.windows[0], "dashboard") << rule.command;
                EXPECT_EQ(rule.windows[1], "main") << rule.command;
            }
    }
    // A refusal has to cover both windows. With the loop above, this fixes the windows of a denied
    // rule as exactly "dashboard", "main".
    for (const auto &rule : table().denied) EXPECT_EQ(rule.windows.size(), 2u) << rule.command;
}

// The near misses show that a name is matched whole and by case: " get_window_label" fails on its
// leading space, and plugin:app|name fails although plugin:app|version is admitted to the
// dashboard.
TEST(ShellAccess, RefusalsAndRemotePages) {
    EXPECT_EQ(platform::shell::acl_refusal("get_settings"), "Command get_settings not allowed by ACL");
    // A page from any other origin gets nothing, even what its window may call.
    EXPECT_FALSE(admits(table(), "get_window_label", "dashboard", false));
    // Both names asked with false are in BOTH and would pass with true, so the origin alone turns
    // the answer.
    EXPECT_FALSE(admits(table(), "plugin:event|listen", "main", false));
    // Names in no list, other shell commands, other windows, and near misses.
    for (const char *command : {"no_such_command", "plugin:window|set_size", "plugin:image|new", "Get_window_label",
                                " get_window_label", "plugin:app|name"})
        EXPECT_FALSE(dashboard(command) || pill(command)) << command;
    // The command is admitted to both known windows, so only the unknown label can cause this
    // refusal.
    EXPECT_FALSE(admits(table(), "get_window_label", "other", true));
}

// Equality works in both directions: a command registered without an access rule fails, and so
// does a rule whose command has left the program's table. Allowed and denied names are gathered
// together, 112 + 41 = 153.
TEST(ShellAccess, EveryProgramCommandInTheListsIsRegistered) {
    std::set<std::string> listed;
    for (const auto *rules : {&table().allowed, &table().denied})
        for (const auto &rule : *rules)
            if (!rule.command.starts_with("plugin:")) listed.emplace(rule.command);
    std::set<std::string> registered;
    for (const auto &command : app_main::command_table()) registered.emplace(command.name);
    EXPECT_EQ(listed, registered);
}

}  // namespace
