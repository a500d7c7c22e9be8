#include "utils/push_to_talk.h"

#include "commands/shortcuts.h"
#include "injection/linux.h"
#include "platform/global_shortcut/shortcut.h"
#include "platform/log/log.h"
#include "platform/runtime/sync.h"
#include "platform/unicode/text.h"
#include "storage/config.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

namespace utils::push_to_talk {

std::atomic<bool> IS_PAUSED{false};
std::atomic<bool> SHOULD_STOP{false};
std::atomic<bool> IS_KEY_HELD{false};
std::atomic<bool> IS_TEST_KEY_HELD{false};
std::atomic<bool> IS_TOGGLE_RECORDING{false};
std::atomic<bool> LISTENER_RUNNING{false};

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::utils::push_to_talk";
constexpr std::string_view NOT_CONFIGURED = "Not configured";

struct ArmedShortcut {
    std::optional<std::string> text;
    std::vector<std::string> combo;
};

std::mutex keys_mutex;
ArmedShortcut push_to_talk_key;
ArmedShortcut toggle_key;

std::mutex pressed_mutex;
std::set<std::string> pressed_keys;

platform::runtime::PoisonableMutex<std::optional<std::string>> SHORTCUT_SESSION;

std::shared_mutex status_mutex;
PttListenerStatus listener_status;

std::mutex start_failure_mutex;
std::optional<std::string> start_failure;


ArmedShortcut armed(const std::optional<std::string> &key) { return {key, build_combo_vec(key)}; }

std::optional<std::string> non_blank_env(const char *name) {
    const char *value = std::getenv(name);
    if (!value || platform::unicode::trim_white_space(value).empty()) return std::nullopt;
    return std::string(value);
}

void set_status(std::string state, std::optional<std::string> last_error = std::nullopt) {
    std::unique_lock lock(status_mutex);
    listener_status.state = std::move(state);
    listener_status.last_error = std::move(last_error);
    listener_status.hook_thread_id = 0;
    listener_status.hook_handle_present = false;
}

}  // namespace

// ---- Key names ---------------------------------------------------------------

std::optional<std::string> normalize_config_key_name(std::string_view name) {
    const std::string_view trimmed = platform::unicode::trim_white_space(name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(storage::config::fold_key_alias(trimmed));
}

std::vector<std::string> build_combo_vec(const std::optional<std::string> &shortcut) {
    std::vector<std::string> keys;
    if (!shortcut) return keys;
    for (const std::string_view part : platform::global_shortcut::shortcut_parts(*shortcut))
        if (auto key = normalize_config_key_name(part)) keys.push_back(std::move(*key));
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

bool is_keypad_key(std::string_view name) {
    static constexpr std::string_view KEYPAD[] = {
            "Numpad0",   "Numpad1",        "Numpad2",        "Numpad3",       "Numpad4",
            "Numpad5",   "Numpad6",        "Numpad7",        "Numpad8",       "Numpad9",
            "NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide",  "NumpadDecimal",
            "NumpadEnter",
    };
    return std::ranges::find(KEYPAD, name) != std::end(KEYPAD);
}

// ---- Armed shortcuts ---------------------------------------------------------

void set_configured_key(const std::optional<std::string> &key) {
    {
        std::lock_guard lock(keys_mutex);
        push_to_talk_key = armed(key);
    }
    clear_pressed_keys();
    platform::log::info(TARGET, "Setting push-to-talk key to: {}", key.value_or("None"));
}

void set_toggle_configured_key(const std::optional<std::string> &key) {
    {
        std::lock_guard lock(keys_mutex);
        toggle_key = armed(key);
    }
    clear_pressed_keys();
    platform::log::info(TARGET, "Setting toggle-recording key to: {}", key.value_or("None"));
}

std::optional<std::string> get_configured_key() {
    std::lock_guard lock(keys_mutex);
    return push_to_talk_key.text;
}

std::optional<std::string> get_toggle_configured_key() {
    std::lock_guard lock(keys_mutex);
    return toggle_key.text;
}

std::vector<std::string> configured_combo() {
    std::lock_guard lock(keys_mutex);
    return push_to_talk_key.combo;
}

std::vector<std::string> toggle_configured_combo() {
    std::lock_guard lock(keys_mutex);
    return toggle_key.combo;
}

std::string get_key_display() {
    const auto key = get_configured_key();
    return key ? commands::settings::key_code_to_display(*key) : std::string(NOT_CONFIGURED);
}

std::string get_toggle_key_display() {
    const auto key = get_toggle_configured_key();
    return key ? commands::settings::key_code_to_display(*key) : std::string(NOT_CONFIGURED);
}

// ---- Listener control --------------------------------------------------------

std::expected<bool, std::string> start_listener(platform::shell::Shell *) {
    if (!get_configured_key() && !get_toggle_configured_key()) {
        platform::log::info(TARGET, "No shortcut keys configured - user must set at least one");
        set_status("idle");
        return false;
    }
    if (!LISTENER_RUNNING.exchange(true)) {
        {
            std::lock_guard lock(start_failure_mutex);
            if (start_failure) {
                LISTENER_RUNNING.store(false);
                return std::unexpected(*start_failure);
            }
        }
        SHOULD_STOP.store(false);
        set_status("starting");
        platform::log::info(TARGET, "Starting keyboard listener (ptt: {}, toggle: {})",
                            get_configured_key().value_or("None"), get_toggle_configured_key().value_or("None"));
        return true;
    }
    platform::log::info(TARGET, "Keyboard listener already running — resuming");
    SHOULD_STOP.store(false);
    IS_KEY_HELD.store(false);
    IS_TOGGLE_RECORDING.store(false);
    clear_pressed_keys();
    std::unique_lock lock(status_mutex);
    // A running listener that was stopped resumes into the state its hook
    // last reported; without a hook it is still starting.
    listener_status.state = listener_status.hook_handle_present ? "installed" : "starting";
    listener_status.last_error.reset();
    return true;
}

void pause_listener(platform::shell::Shell *) {
    platform::log::info(TARGET, "Pausing push-to-talk listener");
    IS_PAUSED.store(true);
    // A held push-to-talk ends as its key release would.
    IS_KEY_HELD.store(false);
    if (IS_TOGGLE_RECORDING.exchange(false))
        platform::log::info(TARGET, "Listener paused during toggle recording: stopping");
    clear_pressed_keys();
}

void resume_listener() {
    platform::log::info(TARGET, "Resuming push-to-talk listener");
    IS_PAUSED.store(false);
    clear_pressed_keys();
}

void stop_listener() {
    platform::log::info(TARGET, "Stopping push-to-talk listener");
    SHOULD_STOP.store(true);
    IS_KEY_HELD.store(false);
    IS_TEST_KEY_HELD.store(false);
    clear_pressed_keys();
    set_status("stopped");
}

void clear_pressed_keys() {
    std::lock_guard lock(pressed_mutex);
    pressed_keys.clear();
}

void set_start_failure(std::optional<std::string> cause) {
    std::lock_guard lock(start_failure_mutex);
    start_failure = std::move(cause);
}

// ---- Shortcut session --------------------------------------------------------

std::optional<std::string> shortcut_session_id() {
    auto session = SHORTCUT_SESSION.lock();
    if (session.poisoned()) return std::nullopt;
    return *session;
}

std::expected<void, std::string> claim_recording_session(const std::string &id) {
    if (IS_PAUSED.load()) return std::unexpected(std::string("Recording is paused for shortcut setup"));
    auto session = SHORTCUT_SESSION.lock();
    if (session.poisoned()) return std::unexpected(std::string("Shortcut state unavailable"));
    if (*session && **session != id) return std::unexpected(std::string("The previous shortcut request is still finishing"));
    *session = id;
    return {};
}

bool finish_recording_session(const std::string &id) {
    {
        auto session = SHORTCUT_SESSION.lock();
        if (session.poisoned() || *session != id) return false;
        session->reset();
    }
    IS_KEY_HELD.store(false);
    IS_TOGGLE_RECORDING.store(false);
    clear_pressed_keys();
    return true;
}

// ---- Status ------------------------------------------------------------------

nlohmann::ordered_json PttListenerStatus::to_json() const {
    auto optional = [](const auto &value) -> nlohmann::ordered_json {
        if (!value) return nullptr;
        return *value;
    };
    nlohmann::ordered_json json;
    json["state"] = state;
    json["last_error"] = optional(last_error);
    json["hook_thread_id"] = hook_thread_id;
    json["hook_handle_present"] = hook_handle_present;
    json["last_key_event_ms"] = optional(last_key_event_ms);
    json["hotkey_backend"] = optional(hotkey_backend);
    json["hotkey_supported"] = hotkey_supported;
    json["hotkey_detail"] = optional(hotkey_detail);
    json["display_server"] = optional(display_server);
    json["desktop_session"] = optional(desktop_session);
    json["push_to_talk_key"] = optional(push_to_talk_key);
    json["toggle_recording_key"] = optional(toggle_recording_key);
    json["paused"] = paused;
    json["hook_callback_panics"] = hook_callback_panics;
    return json;
}

PttListenerStatus get_listener_status() {
    PttListenerStatus status;
    {
        std::shared_lock lock(status_mutex);
        status = listener_status;
    }
    // No global shortcut backend is built in yet: say so rather than
    // promise shortcuts that no key press reaches.
    status.hotkey_backend.reset();
    status.hotkey_supported = false;
    status.hotkey_detail = "The global shortcut listener is not available in this build.";
    status.display_server =
            injection::linux::detect_display_server() == injection::linux::DisplayServer::wayland ? "wayland" : "x11";
    status.desktop_session = linux_desktop_session();
    status.last_key_event_ms.reset();
    status.push_to_talk_key = get_configured_key();
    status.toggle_recording_key = get_toggle_configured_key();
    status.paused = IS_PAUSED.load();
    status.hook_callback_panics = 0;
    return status;
}

void update_listener_status(std::string state, std::optional<std::string> last_error, std::uint64_t hook_thread_id,
                            bool hook_handle_present) {
    std::unique_lock lock(status_mutex);
    listener_status.state = std::move(state);
    listener_status.last_error = std::move(last_error);
    listener_status.hook_thread_id = hook_thread_id;
    listener_status.hook_handle_present = hook_handle_present;
}

std::optional<std::string> linux_desktop_session() {
    if (auto desktop = non_blank_env("XDG_CURRENT_DESKTOP")) return desktop;
    return non_blank_env("DESKTOP_SESSION");
}

}  // namespace utils::push_to_talk
