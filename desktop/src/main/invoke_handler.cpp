/*
 * Maps command names to routines and makes sure a command's outcome goes back as one reply.
 * invoke_handler looks the name up in a sorted table, then either runs the routine on the calling
 * thread or moves the call into a spawned task. Both paths go through guarded, which turns
 * exceptions and values that cannot be written as JSON into error answers. A spawned routine may
 * hand its wait over, in which case the reply is sent later by the hand-over callback and not by
 * the task.
 */
#include "main/invoke_handler.h"

#include "analytics/analytics.h"
#include "auth/commands.h"
#include "commands/app.h"
#include "commands/audio.h"
#include "commands/history_correction.h"
#include "commands/hotkey_listener.h"
#include "commands/permissions.h"
#include "commands/polish.h"
#include "commands/preferences.h"
#include "commands/settings.h"
#include "commands/shortcuts.h"
#include "commands/statistics.h"
#include "commands/transcription.h"
#include "commands/vocabulary.h"
#include "commands/vocabulary_sync.h"
#include "commands/window.h"
#include "platform/shell/hand_over.h"
#include "webview_policy/webview_policy.h"

#include <algorithm>
#include <exception>

namespace app_main {
namespace {

using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;

// Must stay sorted by name in byte order, because find_command does a binary search; an entry out
// of place can become unreachable without any error. A name that is a prefix of another comes
// first, as get_history before get_history_page, and '_' sorts before lower-case letters, so
// get_model_operation precedes get_models. The first string is what callers ask for and need not
// equal the routine's name: "logout" runs logout_command. The run mode matters as much as the
// name, since a main_thread routine holds up the thread that calls invoke_handler until it
// returns.
const Command COMMANDS[] = {
        {"any_model_downloaded", "commands::transcription", RunMode::task, &commands::transcription::any_model_downloaded},
        {"broadcast_theme_change", "webview_policy", RunMode::main_thread, &webview_policy::broadcast_theme_change},
        {"cancel_model_operation", "commands::transcription", RunMode::main_thread, &commands::transcription::cancel_model_operation},
        {"cancel_recording_session", "commands::audio", RunMode::task, &commands::audio::cancel_recording_session_command},
        {"capture_analytics", "analytics", RunMode::main_thread, &analytics::capture_analytics},
        {"check_permissions", "commands::permissions", RunMode::task, &commands::permissions::check_permissions},
        {"check_session", "auth::commands", RunMode::task_in_command_span, &auth::commands::check_session_command},
        {"clear_history", "commands::statistics", RunMode::task, &commands::statistics::clear_history},
        {"correct_last_dictation", "commands::history_correction", RunMode::main_thread, &commands::history_correction::correct_last_dictation},
        {"delete_history_record", "commands::statistics", RunMode::task, &commands::statistics::delete_history_record},
        {"delete_model", "commands::transcription", RunMode::task, &commands::transcription::delete_model},
        {"download_model", "commands::transcription", RunMode::task, &commands::transcription::download_model},
        {"ensure_fn_key_do_nothing", "commands::settings", RunMode::main_thread, &commands::settings::ensure_fn_key_do_nothing},
        {"export_history", "commands::statistics", RunMode::task, &commands::statistics::export_history},
        {"fallback_macos_ptt_to_control_option", "commands::settings", RunMode::main_thread, &commands::settings::fallback_macos_ptt_to_control_option},
        {"get_app_update_state", "commands::app", RunMode::main_thread, &commands::app::get_app_update_state},
        {"get_audio_input_state", "commands::audio", RunMode::task, &commands::audio::get_audio_input_state_command},
        {"get_auth_state", "auth::commands", RunMode::task_in_command_span, &auth::commands::get_auth_state_command},
        {"get_auto_enhance_prompt", "commands::settings", RunMode::main_thread, &commands::settings::get_auto_enhance_prompt},
        {"get_auto_hide_overlay_when_idle", "commands::settings", RunMode::main_thread, &commands::settings::get_auto_hide_overlay_when_idle},
        {"get_cloud_provider", "commands::transcription", RunMode::main_thread, &commands::transcription::get_cloud_provider},
        {"get_copy_to_clipboard", "commands::settings", RunMode::main_thread, &commands::settings::get_copy_to_clipboard},
        {"get_correction_shortcut", "commands::history_correction", RunMode::main_thread, &commands::history_correction::get_correction_shortcut},
        {"get_cursor_follow_enabled", "commands::window", RunMode::main_thread, &commands::window::get_cursor_follow_enabled},
        {"get_custom_instructions", "commands::settings", RunMode::main_thread, &commands::settings::get_custom_instructions},
        {"get_dictionary_enabled", "commands::vocabulary", RunMode::main_thread, &commands::vocabulary::get_dictionary_enabled},
        {"get_history", "commands::statistics", RunMode::task, &commands::statistics::get_history},
        {"get_history_page", "commands::statistics", RunMode::task, &commands::statistics::get_history_page},
        {"get_input_gain", "commands::settings", RunMode::main_thread, &commands::settings::get_input_gain},
        {"get_launch_at_login", "commands::settings", RunMode::main_thread, &commands::settings::get_launch_at_login},
        {"get_lock_position", "commands::window", RunMode::main_thread, &commands::window::get_lock_position},
        {"get_managed_push_to_talk_key", "commands::settings", RunMode::main_thread, &commands::settings::get_managed_push_to_talk_key},
        {"get_model_operation", "commands::transcription", RunMode::main_thread, &commands::transcription::get_model_operation},
        {"get_models", "commands::transcription", RunMode::task, &commands::transcription::get_models},
        {"get_mute_system_audio_while_recording", "commands::settings", RunMode::main_thread, &commands::settings::get_mute_system_audio_while_recording},
        {"get_pill_style", "commands::settings", RunMode::main_thread, &commands::settings::get_pill_style},
        {"get_preferences_snapshot", "commands::preferences", RunMode::main_thread, &commands::preferences::get_preferences_snapshot},
        {"get_ptt_listener_status", "commands::settings", RunMode::main_thread, &commands::settings::get_ptt_listener_status},
        {"get_push_to_talk_display", "commands::settings", RunMode::main_thread, &commands::settings::get_push_to_talk_display},
        {"get_push_to_talk_key", "commands::settings", RunMode::main_thread, &commands::settings::get_push_to_talk_key},
        {"get_recommended_single_key_push_to_talk", "commands::settings", RunMode::main_thread, &commands::settings::get_recommended_single_key_push_to_talk},
        {"get_recording_duration", "commands::audio", RunMode::main_thread, &commands::audio::get_recording_duration_command},
        {"get_recording_sound_enabled", "commands::settings", RunMode::main_thread, &commands::settings::get_recording_sound_enabled},
        {"get_settings", "commands::settings", RunMode::main_thread, &commands::settings::get_settings},
        {"get_statistics", "commands::statistics", RunMode::task, &commands::statistics::get_statistics},
        {"get_statistics_snapshot", "commands::statistics", RunMode::task, &commands::statistics::get_statistics_snapshot},
        {"get_toggle_recording_display", "commands::settings", RunMode::main_thread, &commands::settings::get_toggle_recording_display},
        {"get_toggle_recording_key", "commands::settings", RunMode::main_thread, &commands::settings::get_toggle_recording_key},
        {"get_transcription_mode", "commands::transcription", RunMode::main_thread, &commands::transcription::get_transcription_mode},
        {"get_transcription_snapshot", "commands::transcription", RunMode::main_thread, &commands::transcription::get_transcription_snapshot},
        {"get_window_label", "commands::window", RunMode::main_thread, &commands::window::get_window_label},
        {"handle_auth_callback", "auth::commands", RunMode::task_in_command_span, &auth::commands::handle_auth_callback_command},
        {"hide_dashboard", "commands::window", RunMode::main_thread, &commands::window::hide_dashboard},
        {"hide_widget_window", "commands::window", RunMode::main_thread, &commands::window::hide_widget_window},
        {"history_correct", "commands::history_correction", RunMode::task, &commands::history_correction::history_correct},
        {"history_record", "commands::history_correction", RunMode::task, &commands::history_correction::history_record},
        {"init_auth", "auth::commands", RunMode::task_in_command_span, &auth::commands::init_auth_command},
        {"is_model_loaded", "commands::transcription", RunMode::task, &commands::transcription::is_model_loaded},
        {"is_push_to_talk_configured", "commands::settings", RunMode::main_thread, &commands::settings::is_push_to_talk_configured},
        {"is_push_to_talk_ready", "commands::settings", RunMode::main_thread, &commands::settings::is_push_to_talk_ready},
        {"is_push_to_talk_running", "commands::settings", RunMode::main_thread, &commands::settings::is_push_to_talk_running},
        {"is_recording", "commands::audio", RunMode::main_thread, &commands::audio::is_recording_command},
        {"load_model", "commands::transcription", RunMode::task, &commands::transcription::load_model},
        {"logout", "auth::commands", RunMode::task_in_command_span, &auth::commands::logout_command},
        {"open_input_monitoring_settings", "commands::app", RunMode::main_thread, &commands::app::open_input_monitoring_settings},
        {"open_microphone_privacy_settings", "commands::app", RunMode::main_thread, &commands::app::open_microphone_privacy_settings},
        {"open_support_email", "webview_policy", RunMode::main_thread, &webview_policy::open_support_email},
        {"pause_hotkey_listener", "commands::settings", RunMode::task, &commands::settings::pause_hotkey_listener},
        {"play_recording_cue", "commands::settings", RunMode::main_thread, &commands::settings::play_recording_cue},
        {"play_recording_sound_preview", "commands::settings", RunMode::main_thread, &commands::settings::play_recording_sound_preview},
        {"polish_last_transcription", "commands::polish", RunMode::task_in_command_span, &commands::polish::polish_last_transcription_command},
        {"quit_app", "commands::app", RunMode::main_thread, &commands::app::quit_app},
        {"refresh_tokens", "auth::commands", RunMode::task_in_command_span, &auth::commands::refresh_tokens_command},
        {"relaunch_app", "commands::app", RunMode::main_thread, &commands::app::relaunch_app},
        {"request_input_monitoring_access", "commands::app", RunMode::main_thread, &commands::app::request_input_monitoring_access},
        {"request_permissions", "commands::permissions", RunMode::task, &commands::permissions::request_permissions},
        {"reset_push_to_talk_key", "commands::settings", RunMode::main_thread, &commands::settings::reset_push_to_talk_key},
        {"reset_toggle_recording_key", "commands::settings", RunMode::main_thread, &commands::settings::reset_toggle_recording_key},
        {"reset_widget_position", "commands::window", RunMode::main_thread, &commands::window::reset_widget_position},
        {"resize_widget_to_content", "commands::window", RunMode::main_thread, &commands::window::resize_widget_to_content},
        {"restore_fn_key_setting", "commands::settings", RunMode::main_thread, &commands::settings::restore_fn_key_setting},
        {"resume_hotkey_listener", "commands::settings", RunMode::main_thread, &commands::settings::resume_hotkey_listener},
        {"retry_macos_ptt_fn", "commands::settings", RunMode::main_thread, &commands::settings::retry_macos_ptt_fn},
        {"reveal_widget_for_notification", "commands::window", RunMode::main_thread, &commands::window::reveal_widget_for_notification},
        {"save_stats_image", "commands::statistics", RunMode::task, &commands::statistics::save_stats_image},
        {"save_widget_position", "commands::window", RunMode::main_thread, &commands::window::save_widget_position},
        {"select_transcription_target", "commands::transcription", RunMode::main_thread, &commands::transcription::select_transcription_target},
        {"set_auto_enhance_prompt", "commands::settings", RunMode::main_thread, &commands::settings::set_auto_enhance_prompt},
        {"set_auto_hide_overlay_when_idle", "commands::settings", RunMode::main_thread, &commands::settings::set_auto_hide_overlay_when_idle},
        {"set_cloud_language", "commands::transcription", RunMode::task, &commands::transcription::set_cloud_language},
        {"set_cloud_provider", "commands::transcription", RunMode::main_thread, &commands::transcription::set_cloud_provider},
        {"set_copy_to_clipboard", "commands::settings", RunMode::main_thread, &commands::settings::set_copy_to_clipboard},
        {"set_correction_shortcut", "commands::history_correction", RunMode::task, &commands::history_correction::set_correction_shortcut},
        {"set_cursor_follow_enabled", "commands::window", RunMode::main_thread, &commands::window::set_cursor_follow_enabled},
        {"set_custom_instructions", "commands::settings", RunMode::main_thread, &commands::settings::set_custom_instructions},
        {"set_dictionary_enabled", "commands::vocabulary", RunMode::task, &commands::vocabulary::set_dictionary_enabled},
        {"set_input_device_preference", "commands::audio", RunMode::task, &commands::audio::set_input_device_preference_command},
        {"set_input_device_profile", "commands::audio", RunMode::task, &commands::audio::set_input_device_profile_command},
        {"set_input_gain", "commands::settings", RunMode::main_thread, &commands::settings::set_input_gain},
        {"set_launch_at_login", "commands::settings", RunMode::main_thread, &commands::settings::set_launch_at_login},
        {"set_lock_position", "commands::window", RunMode::main_thread, &commands::window::set_lock_position},
        {"set_mute_system_audio_while_recording", "commands::settings", RunMode::main_thread, &commands::settings::set_mute_system_audio_while_recording},
        {"set_overlay_visible", "commands::window", RunMode::main_thread, &commands::window::set_overlay_visible},
        {"set_pill_style", "commands::settings", RunMode::main_thread, &commands::settings::set_pill_style},
        {"set_preference_analytics", "commands::preferences", RunMode::main_thread, &commands::preferences::set_preference_analytics},
        {"set_preference_follow_cursor", "commands::preferences", RunMode::main_thread, &commands::preferences::set_preference_follow_cursor},
        {"set_preference_pill_style", "commands::preferences", RunMode::main_thread, &commands::preferences::set_preference_pill_style},
        {"set_preference_widget_locked", "commands::preferences", RunMode::main_thread, &commands::preferences::set_preference_widget_locked},
        {"set_push_to_talk_key", "commands::settings", RunMode::main_thread, &commands::settings::set_push_to_talk_key},
        {"set_recording_sound_enabled", "commands::settings", RunMode::main_thread, &commands::settings::set_recording_sound_enabled},
        {"set_setup_mode", "commands::window", RunMode::main_thread, &commands::window::set_setup_mode},
        {"set_toggle_recording_key", "commands::settings", RunMode::main_thread, &commands::settings::set_toggle_recording_key},
        {"set_transcription_mode", "commands::transcription", RunMode::task, &commands::transcription::set_transcription_mode},
        {"set_widget_cursor_zones", "commands::window", RunMode::main_thread, &commands::window::set_widget_cursor_zones},
        {"set_widget_dragging", "commands::window", RunMode::main_thread, &commands::window::set_widget_dragging},
        {"set_widget_mode", "commands::window", RunMode::main_thread, &commands::window::set_widget_mode},
        {"set_widget_visibility", "commands::preferences", RunMode::main_thread, &commands::preferences::set_widget_visibility},
        {"show_dashboard", "commands::window", RunMode::main_thread, &commands::window::show_dashboard},
        {"show_widget_window", "commands::window", RunMode::main_thread, &commands::window::show_widget_window},
        {"start_push_to_talk_listener", "commands::settings", RunMode::main_thread, &commands::settings::start_push_to_talk_listener},
        {"start_recording", "commands::audio", RunMode::task_in_command_span, &commands::audio::start_recording_command},
        {"start_web_login", "auth::commands", RunMode::task_in_command_span, &auth::commands::start_web_login_command},
        {"stop_recording", "commands::audio", RunMode::task_in_command_span, &commands::audio::stop_recording_command},
        {"toggle_dashboard", "commands::window", RunMode::main_thread, &commands::window::toggle_dashboard},
        {"transcribe", "commands::transcription", RunMode::task_in_command_span, &commands::transcription::transcribe_command},
        {"transcribe_and_inject", "commands::transcription", RunMode::task_in_command_span, &commands::transcription::transcribe_and_inject_command},
        {"update_settings", "commands::settings", RunMode::main_thread, &commands::settings::update_settings},
        {"vocabulary_accept_suggestion", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_accept_suggestion},
        {"vocabulary_auto_detected_entries", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_auto_detected_entries},
        {"vocabulary_dismiss_all_suggestions", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_dismiss_all_suggestions},
        {"vocabulary_dismiss_suggestion", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_dismiss_suggestion},
        {"vocabulary_export", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_export},
        {"vocabulary_export_file", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_export_file},
        {"vocabulary_import_preview", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_import_preview},
        {"vocabulary_list", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_list},
        {"vocabulary_mark_suspicious_entries_reviewed", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_mark_suspicious_entries_reviewed},
        {"vocabulary_mutate", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_mutate},
        {"vocabulary_preview", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_preview},
        {"vocabulary_query", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_query},
        {"vocabulary_remove", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_remove},
        {"vocabulary_remove_auto_detected_entries", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_remove_auto_detected_entries},
        {"vocabulary_remove_suspicious_entries", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_remove_suspicious_entries},
        {"vocabulary_snapshot", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_snapshot},
        {"vocabulary_suggestions", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_suggestions},
        {"vocabulary_suspicious_entries", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_suspicious_entries},
        {"vocabulary_suspicious_summary", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_suspicious_summary},
        {"vocabulary_sync_disable", "commands::vocabulary_sync", RunMode::task, &commands::vocabulary_sync::vocabulary_sync_disable},
        {"vocabulary_sync_enable", "commands::vocabulary_sync", RunMode::task, &commands::vocabulary_sync::vocabulary_sync_enable},
        {"vocabulary_sync_enable_preview", "commands::vocabulary_sync", RunMode::task, &commands::vocabulary_sync::vocabulary_sync_enable_preview},
        {"vocabulary_sync_now", "commands::vocabulary_sync", RunMode::task, &commands::vocabulary_sync::vocabulary_sync_now},
        {"vocabulary_sync_resolve", "commands::vocabulary_sync", RunMode::task, &commands::vocabulary_sync::vocabulary_sync_resolve},
        {"vocabulary_sync_status", "commands::vocabulary_sync", RunMode::task, &commands::vocabulary_sync::vocabulary_sync_status},
        {"vocabulary_upsert", "commands::vocabulary", RunMode::task, &commands::vocabulary::vocabulary_upsert},
};

// Turns an escaping exception into the command's answer: NAME + ": panicked: " + what.
template <class Body>
CommandResult guarded(std::string_view name, Body &&body) {
    // The outer try covers the body and the JSON check alike. Nothing thrown by a routine may
    // leave this function: on the main-thread path it would pass through invoke_handler into its
    // caller, and in a task it would escape the task's function, in both cases with no reply sent.
    try {
        CommandResult result = body();
        // Only a success value is checked. An error answer returned by the routine is passed on as
        // it is, without a trial dump. The text produced here is thrown away, so a large result
        // costs one additional serialisation on the thread that ran the routine.
        if (result) {
            // A value that cannot be written as JSON fails here rather than at the page.
            try {
                (void)result->dump();
            } catch (const std::exception &e) {
                // This answer carries no command name and no "panicked", which tells a routine
                // that finished with an unwritable value from one that threw. Something thrown by
                // dump that is not a std::exception is not caught here and falls through to the
                // outer handlers.
                return std::unexpected(Json(std::string("Could not write the result as JSON: ") + e.what()));
            }
        }
        return result;
    } catch (const std::exception &e) {
        // With the name "get_history" and an exception whose what() is "disk full", the answer is
        // the JSON string "get_history: panicked: disk full". The error is a plain string, not an
        // object, so a reader of it has to go by the text.
        return std::unexpected(Json(std::string(name) + ": panicked: " + e.what()));
    } catch (...) {
        // Catches thrown values that do not derive from std::exception and so have no what() to
        // quote, such as an int or a string literal.
        return std::unexpected(Json(std::string(name) + ": panicked: unknown panic"));
    }
}

// Runs the table's routine for the first, direct part of a command. The name comes from the table
// entry and not from the call, so the error text does not depend on what the routine did to the
// call in the meantime.
CommandResult run_guarded(const Command &command, Invocation &call) {
    // Capturing by reference is fine because guarded calls the body before it returns and does not
    // store it.
    return guarded(command.name, [&] { return command.routine(call); });
}

}  // namespace

// The span refers to the static array, so it stays usable for as long as the program runs, and its
// order is the sorted order of the table.
std::span<const Command> command_table() { return COMMANDS; }

// Exact, case-sensitive lookup that gives null for an unknown name. The pointer refers to the
// static table, which is why invoke_handler may carry it into a task that runs after the call has
// returned.
const Command *find_command(std::string_view name) {
    // Finds the first entry whose name is not less than the one asked for. The comparison must
    // order names just as the table is sorted, that is, as string_view's operator< does; changing
    // one means changing the other.
    const auto it = std::lower_bound(std::begin(COMMANDS), std::end(COMMANDS), name,
                                     [](const Command &c, std::string_view n) { return c.name < n; });
    // Landing on an entry does not mean a match. "get_model" lands on get_model_operation and the
    // equality test refuses it; "zoom" lies beyond the last entry, so the end test has to come
    // first to avoid reading past the array. An empty name lands on the first entry and is refused
    // as well.
    return it != std::end(COMMANDS) && it->name == name ? &*it : nullptr;
}

// Returns true once the command is taken on, which for a spawned command is before its answer
// exists. After a true result from the spawn path the caller's call has been moved from and must
// not be relied on; the reply then belongs to the task.
bool invoke_handler(Invocation &call, const platform::shell::TaskSpawner &spawn) {
    const Command *command = find_command(call.command);
    // For an unknown name nothing is sent and the call is left as it was, so the caller still has
    // the reply to answer with.
    if (!command) return false;
    // This is the only mode tested here. Both task and task_in_command_span go to the spawner
    // below and are treated alike by this function.
    if (command->runs == RunMode::main_thread) {
        // There is no switch of threads here: the routine runs wherever invoke_handler was called,
        // so the main-thread promise of the table holds only if the caller is on the main thread.
        // The answer is sent before the function returns.
        call.reply.send(run_guarded(*command, call));
        return true;
    }
    // The task may outlive this function, so it owns the call and keeps only the pointer into the
    // static table. It is mutable because the routine takes the call by non-const reference. The
    // overload below passes the task on as a std::function, which accepts only copyable callables,
    // so whatever Invocation holds must remain copyable. The hand-over object is made before the
    // routine starts, as the routine may need it while running, and its callback has its own copy
    // of the reply because the task and its call can be gone when the awaited work ends.
    spawn([command, call = std::move(call)]() mutable {
        // A routine that waits for a task of the runtime hands the wait over
        // and leaves this thread at once; the answer then comes when the task ends.
        platform::shell::HandOver hand_over(
                call, [command, reply = call.reply](const std::function<CommandResult()> &finish) {
                    // The late part goes through the same guard as the direct one. If finish
                    // throws or yields a value that cannot be written as JSON, the page still gets
                    // an error answer under the command's name.
                    reply.send(guarded(command->name, finish));
                });
        // When the wait was handed over, this value is not the command's answer and is dropped by
        // the test below. It is still computed through the guard, so a throwing routine cannot
        // skip that test.
        CommandResult result = run_guarded(*command, call);
        // Decides who answers. Sending here after a hand-over would give the page a reply too
        // early and a second one when the callback runs; leaving out the send when nothing was
        // handed over would leave the page waiting without an answer.
        if (!hand_over.handed_over()) call.reply.send(result);
    });
    // Says only that the command was found and passed to the spawner. A failure inside the task
    // reaches the page through the reply, not through this value.
    return true;
}

// The form that uses the shell's own spawner; the other one takes the spawner as an argument, so
// commands can be dispatched without going through Shell::spawn.
bool invoke_handler(Invocation &call) {
    // Read before the inner call, because by the time the spawner runs, the call has already been
    // moved into the task. Taking the pointer from it inside the lambda would mean reading a
    // moved-from object.
    platform::shell::Shell *shell = call.shell;
    // The shell pointer is followed only when a task is spawned. An unknown command or one marked
    // main_thread returns without this lambda being run, though a main_thread routine may of
    // course use call.shell itself.
    return invoke_handler(call, [shell](std::function<void()> task) { shell->spawn(std::move(task)); });
}

}  // namespace app_main
