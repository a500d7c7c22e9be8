// The shortcut listener's state: the armed push-to-talk and toggle-recording
// shortcuts, the paused and held flags, the pending shortcut session and the
// status record the settings page shows.
//
// No key is grabbed yet: the global listener (the X11 hook thread and the
// Wayland portal listener) is not built, so starting it only records that it
// was asked for, and the status stays "starting" until a hook reports itself
// installed through update_listener_status. The key-name rules below are the
// listener's real ones.
#pragma once

#include "platform/shell/shell.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils::push_to_talk {

// True while the dashboard records a new shortcut: presses start no take.
extern std::atomic<bool> IS_PAUSED;
extern std::atomic<bool> SHOULD_STOP;
extern std::atomic<bool> IS_KEY_HELD;
extern std::atomic<bool> IS_TEST_KEY_HELD;
extern std::atomic<bool> IS_TOGGLE_RECORDING;
extern std::atomic<bool> LISTENER_RUNNING;

// ---- Key names ---------------------------------------------------------------

// One key name trimmed and folded to its canonical name; none when empty.
std::optional<std::string> normalize_config_key_name(std::string_view name);
// The key list of a shortcut: parts folded, sorted by bytes, without duplicates.
std::vector<std::string> build_combo_vec(const std::optional<std::string> &shortcut);
bool is_keypad_key(std::string_view name);

// ---- Armed shortcuts ---------------------------------------------------------

void set_configured_key(const std::optional<std::string> &key);
void set_toggle_configured_key(const std::optional<std::string> &key);
std::optional<std::string> get_configured_key();
std::optional<std::string> get_toggle_configured_key();
// The key lists the listener matches presses against.
std::vector<std::string> configured_combo();
std::vector<std::string> toggle_configured_combo();
// "Not configured", or the display text of the armed shortcut.
std::string get_key_display();
std::string get_toggle_key_display();

// ---- Listener control --------------------------------------------------------

// Answers true when a listener runs or is being started, false when no
// shortcut is armed.
std::expected<bool, std::string> start_listener(platform::shell::Shell *app);
inline std::expected<bool, std::string> start_listener(platform::shell::Shell &app) { return start_listener(&app); }
void pause_listener(platform::shell::Shell *app);
void resume_listener();
void stop_listener();
void clear_pressed_keys();

// Makes start_listener fail with `cause` while set (a desktop where no
// listener can run; tests).
void set_start_failure(std::optional<std::string> cause);

// ---- Shortcut session --------------------------------------------------------

// The id of the take a shortcut press asked for, or none.
std::optional<std::string> shortcut_session_id();
// Binds the shortcut session to a take id; refused while paused or while
// another id is held.
std::expected<void, std::string> claim_recording_session(const std::string &id);
// Clears the session when it holds exactly `id` (and the held flags with it).
bool finish_recording_session(const std::string &id);

// ---- Status ------------------------------------------------------------------

struct PttListenerStatus {
    std::string state = "idle";
    std::optional<std::string> last_error;
    std::uint64_t hook_thread_id = 0;
    bool hook_handle_present = false;
    std::optional<std::uint64_t> last_key_event_ms;
    std::optional<std::string> hotkey_backend;
    bool hotkey_supported = false;
    std::optional<std::string> hotkey_detail;
    std::optional<std::string> display_server;
    std::optional<std::string> desktop_session;
    std::optional<std::string> push_to_talk_key;
    std::optional<std::string> toggle_recording_key;
    bool paused = false;
    std::uint64_t hook_callback_panics = 0;

    nlohmann::ordered_json to_json() const;
};

PttListenerStatus get_listener_status();
// What a hook reports about itself: state, last error, thread id, handle.
void update_listener_status(std::string state, std::optional<std::string> last_error = std::nullopt,
                            std::uint64_t hook_thread_id = 0, bool hook_handle_present = false);
// XDG_CURRENT_DESKTOP, else DESKTOP_SESSION, when set and not blank.
std::optional<std::string> linux_desktop_session();

}  // namespace utils::push_to_talk
