// Push-to-talk and toggle-recording shortcuts: the key state machine that
// turns key events into shortcut sessions for the recording registry, the
// two armed combos and their key names, and the control and status of the
// global listener (the X11 key listener and the Wayland portal listener of
// utils::push_to_talk::linux).
//
// No take is started here: an accepted press makes a session id, plays the
// start cue, surfaces the pill and tells the page, which starts the take
// with that id. Lock order: the registry, then SHORTCUT_SESSION, then the
// pressed keys; holders of SHORTCUT_SESSION only try-lock the registry.
#pragma once

#include "platform/key_listener/key_listener.h"
#include "platform/shell/invocation.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils::push_to_talk {

// ---- The application, as the shortcut code sees it -----------------------------
// The commands layer gives the program's shell this form when it starts the
// listener (commands::push_to_talk_app); tests give their own.

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends an event to the page (every window); from any thread.
    virtual std::expected<void, std::string> emit(std::string_view event, const platform::shell::Json &payload) = 0;
    virtual bool has_window(std::string_view label) = 0;
    // Queues `work` for the main thread; when it cannot be queued the work
    // is dropped unrun.
    virtual std::expected<void, std::string> post_to_main(std::function<void()> work) = 0;
    // Shows the pill window if it is hidden.
    virtual void surface_widget_window_if_hidden() = 0;
    // The end of a release's tail, on its thread: pauses the capture of take
    // `id` when the intake was closed (`intake_paused`), is still open, or
    // the release was `immediate`, and gives the output mute back.
    virtual void pause_released_capture(const std::string &id, bool intake_paused, bool immediate,
                                        std::string_view reason) = 0;
    // Wall-clock epoch milliseconds, for the busy notice's throttle.
    virtual std::uint64_t now_ms() = 0;
    // The AppImage file the program runs from, when it runs from one.
    virtual std::optional<std::string> appimage_path() = 0;
};
using AppPtr = std::shared_ptr<AppHandle>;

// ---- Process-wide state -----------------------------------------------------------

extern std::atomic<bool> IS_KEY_HELD;          // a push-to-talk hold is active
extern std::atomic<bool> IS_TOGGLE_RECORDING;  // a toggle take runs
extern std::atomic<bool> IS_PAUSED;            // paused for shortcut setup
extern std::atomic<bool> LISTENER_RUNNING;
extern std::atomic<bool> SHOULD_STOP;
extern std::atomic<std::uint64_t> LINUX_HOTKEY_CONFIG_GENERATION;
extern std::atomic<std::uint64_t> LINUX_PORTAL_ACTIVE_GENERATION;
// Wall-clock epoch milliseconds of the last "recording-busy"; 0 at start.
extern std::atomic<std::uint64_t> LAST_BUSY_EMIT_MS;

inline constexpr std::uint64_t BUSY_NOTICE_INTERVAL_MS = 3000;
inline constexpr std::chrono::seconds PENDING_PRESS_EXPIRY{15};

// ---- Key state machine ---------------------------------------------------------------

// The state machine's name of a listener key ("ControlLeft" is "Control",
// "Kp5" is "Numpad5"; most keys keep the listener's name).
std::string_view key_name_of_listener_key(std::string_view listener_key);
// "Mouse4" or "Mouse5", or none for a button no combo can hold.
std::optional<std::string_view> key_name_of_button(platform::key_listener::Button button);

void handle_key_change(const AppPtr &app, std::string_view listener_key, bool pressed);
void handle_mouse_button_change(const AppPtr &app, platform::key_listener::Button button, bool pressed);
void handle_key_name_change(const AppPtr &app, std::string_view key_name, bool pressed);

void start_push_to_talk(const AppPtr &app);
void stop_push_to_talk(const AppPtr &app);
void toggle_recording(const AppPtr &app);

void clear_pressed_keys();
// A copy of the held key names (sorted).
std::vector<std::string> pressed_keys();
void emit_busy_throttled(const AppPtr &app);

// ---- Shortcut sessions ----------------------------------------------------------------

// A new session id for an accepted press; none while paused, busy or while
// another session is set. Arms the 15 s expiry of the pending press on the
// registry's clock.
std::optional<std::string> request_shortcut_session(bool fn_only);
std::optional<std::string> shortcut_session_id();
// Called by the registry when it admits a take with this id.
std::expected<void, std::string> claim_recording_session(const std::string &id);
// Called by the registry whenever a take or pending press ends.
bool finish_recording_session(const std::string &id);
// Hands the process-wide registry the three calls above, so that it keeps
// the shortcut session in step with its takes. The program calls it as it
// starts, before any take can be admitted; until then there is no shortcut
// session to keep.
void link_sessions();

void reveal_widget_and_emit(const AppPtr &app, std::string_view event, std::optional<std::string> id);
// Starts the release-pause thread: after a short quiet tail it pauses the
// audio intake and the capture, and plays the stop cue. Fails only when the
// thread cannot be started ("failed to spawn thread").
std::expected<void, std::string> pause_audio_capture_for_ptt_release(const AppPtr &app, std::string_view reason);

// How the listener thread and the release-pause threads are started; tests
// put one here that refuses, or runs nothing. Empty restores the program's
// own threads (platform::runtime::program_threads).
using ThreadSpawner = std::function<std::expected<void, std::string>(std::function<void()> work)>;
void set_thread_spawner_for_testing(ThreadSpawner spawner);
std::expected<void, std::string> spawn_thread(std::function<void()> work);

// ---- Armed combos and key names ----------------------------------------------------------

std::optional<std::string> get_configured_key();
std::optional<std::string> get_toggle_configured_key();
// Arms (or with none disarms) a combo string; the same value again changes
// nothing.
void set_configured_key(const std::optional<std::string> &key);
void set_toggle_configured_key(const std::optional<std::string> &key);
// The armed combos as sorted canonical key names without duplicates.
std::vector<std::string> configured_combo_keys();
std::vector<std::string> toggle_configured_combo_keys();

std::vector<std::string> build_combo_vec(const std::optional<std::string> &shortcut);
std::optional<std::string> normalize_config_key_name(std::string_view name);
bool is_keypad_key(std::string_view name);
// "Control+Alt" shows as "Ctrl + Alt"; a single key shows its own name.
std::string key_code_to_display(std::string_view shortcut);
std::string key_code_to_display_single(std::string_view key);

// "Not configured", or the display text of the armed combo.
std::string get_key_display();
std::string get_toggle_key_display();

// Puts portal trigger modifiers in their fixed order: CTRL, ALT, SHIFT,
// NUM, LOGO, then any other (stable).
void sort_portal_modifiers(std::vector<std::string> &modifiers);

// ---- Listener control and status --------------------------------------------------------

struct HotkeyCapabilityStatus {
    bool supported = false;
    std::optional<std::string> backend;
    std::optional<std::string> detail;
    std::optional<std::string> display_server;
    std::optional<std::string> desktop_session;
};

struct PttListenerStatus {
    std::string state = "idle";
    std::optional<std::string> last_error;
    std::uint32_t hook_thread_id = 0;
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

// True when a listener runs or is being started, false when no combo is
// armed; fails only when the listener thread cannot be started.
std::expected<bool, std::string> start_listener(const AppPtr &app);
void pause_listener(const AppPtr &app);
// Ends shortcut setup: clears IS_PAUSED and the pressed keys.
void resume_listener();
// Every combo was disarmed: events are dropped until the next start.
void stop_listener();

PttListenerStatus get_listener_status();
void update_listener_status(std::string state, std::optional<std::string> last_error = std::nullopt,
                            std::uint32_t hook_thread_id = 0, bool hook_handle_present = false);
void update_hotkey_capability(HotkeyCapabilityStatus capability);
HotkeyCapabilityStatus default_hotkey_capability();
HotkeyCapabilityStatus get_hotkey_capability_status();
void mark_linux_wayland_unsupported(std::string detail);
void mark_linux_wayland_portal_backend(std::optional<std::string> detail);
// XDG_CURRENT_DESKTOP, else DESKTOP_SESSION, when set, UTF-8 and not blank.
std::optional<std::string> linux_desktop_session();

// ---- Portal shortcut definitions ----------------------------------------------------------

inline constexpr std::string_view PORTAL_PUSH_TO_TALK_ID = "quillory.push-to-talk";
inline constexpr std::string_view PORTAL_TOGGLE_ID = "quillory.toggle-recording";

struct PortalShortcutSpec {
    std::string id;
    std::string description;
    std::optional<std::string> preferred_trigger;
};

struct PortalShortcutSpecs {
    std::vector<PortalShortcutSpec> shortcuts;
    std::vector<std::string> warnings;
};

PortalShortcutSpecs portal_shortcut_specs();
// The XDG trigger of a combo ("CTRL+SHIFT+d"), or none when it has no
// single key the portal can name.
std::optional<std::string> xdg_trigger_for_combo(const std::vector<std::string> &keys, bool kde);

}  // namespace utils::push_to_talk
