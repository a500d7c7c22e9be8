#include "utils/push_to_talk.h"

#include "audio/capture.h"
#include "audio/cue.h"
#include "commands/recording.h"
#include "injection/linux.h"
#include "platform/global_shortcut/shortcut.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/thread_group.h"
#include "platform/unicode/text.h"
#include "platform/util/text.h"
#include "platform/util/uuid.h"
#include "storage/config.h"
#include "utils/push_to_talk/linux.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace utils::push_to_talk {

std::atomic<bool> IS_KEY_HELD{false};
std::atomic<bool> IS_TOGGLE_RECORDING{false};
std::atomic<bool> IS_PAUSED{false};
std::atomic<bool> LISTENER_RUNNING{false};
std::atomic<bool> SHOULD_STOP{false};
std::atomic<std::uint64_t> LINUX_HOTKEY_CONFIG_GENERATION{0};
std::atomic<std::uint64_t> LINUX_PORTAL_ACTIVE_GENERATION{0};
std::atomic<std::uint64_t> LAST_BUSY_EMIT_MS{0};

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::utils::push_to_talk";
constexpr std::string_view PILL = "main";
constexpr std::string_view NOT_CONFIGURED = "Not configured";

using commands::recording::RECORDING_SESSIONS;
using Json = platform::shell::Json;

// ---- State ---------------------------------------------------------------------

platform::runtime::PoisonableMutex<std::set<std::string, std::less<>>> PRESSED_KEYS;
platform::runtime::PoisonableMutex<std::optional<std::string>> SHORTCUT_SESSION;

struct ArmedSlot {
    std::shared_mutex slot_lock;
    std::optional<std::string> slot;
    std::shared_mutex cache_lock;
    std::vector<std::string> cache;
};
ArmedSlot CONFIGURED_KEY;
ArmedSlot TOGGLE_CONFIGURED_KEY;

struct ListenerStatusInner {
    std::string state = "idle";
    std::optional<std::string> last_error;
    std::uint32_t hook_thread_id = 0;
    bool hook_handle_present = false;
    HotkeyCapabilityStatus capability;
};
std::shared_mutex status_lock;
ListenerStatusInner &listener_status() {
    // Made at first use, so the capability reflects the session then.
    static ListenerStatusInner status{"idle", std::nullopt, 0, false, default_hotkey_capability()};
    return status;
}

std::mutex spawner_mutex;
ThreadSpawner thread_spawner;

// ---- Helpers -------------------------------------------------------------------

bool holds_all(const std::set<std::string, std::less<>> &held, const std::vector<std::string> &combo) {
    return std::ranges::all_of(combo, [&](const std::string &key) { return held.contains(key); });
}

Json session_payload(const std::optional<std::string> &id) { return Json{{"sessionId", id ? Json(*id) : Json(nullptr)}}; }

void replace_all(std::string &text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string debug_form(const std::optional<std::string> &value) {
    return value ? "Some(" + platform::util::debug_quoted(*value) + ")" : "None";
}

bool is_wayland() { return injection::linux::detect_display_server() == injection::linux::DisplayServer::wayland; }

std::optional<std::string> non_blank_env(const char *name) {
    const char *value = std::getenv(name);
    if (!value || !platform::util::is_valid_utf8(value) || platform::unicode::trim_white_space(value).empty())
        return std::nullopt;
    return std::string(value);
}

// Dropping it while it still owns an id finishes that session: a start
// event that never reached the page must not block the next press.
class UndeliveredShortcutStart {
public:
    explicit UndeliveredShortcutStart(std::optional<std::string> id) : id_(std::move(id)) {}
    UndeliveredShortcutStart(const UndeliveredShortcutStart &) = delete;
    UndeliveredShortcutStart &operator=(const UndeliveredShortcutStart &) = delete;
    ~UndeliveredShortcutStart() {
        if (id_) finish_recording_session(*id_);
    }
    void disarm() { id_.reset(); }

private:
    std::optional<std::string> id_;
};

// The release-pause thread's body (see pause_audio_capture_for_ptt_release).
void release_pause(const AppPtr &app, const std::string &id, const std::string &reason, bool immediate) {
    struct Done {
        ~Done() { ::audio::capture::ACTIVE_RELEASE_TAILS.lower(); }
    } done;
    const auto &clock = RECORDING_SESSIONS.clock();
    if (!immediate && ::audio::capture::active_recording_flag_is_set()) {
        // The word still being spoken as the key comes up lands in the take:
        // at least one step, at most about 320 ms.
        const auto deadline = clock.now() + std::chrono::milliseconds(300);
        while (true) {
            clock.block_for(std::chrono::milliseconds(40));
            if (clock.now() >= deadline) break;
            if (::audio::capture::recording_tail_is_quiet()) break;
        }
    }
    const auto closed = RECORDING_SESSIONS.with_capture(id, commands::recording::CaptureStep::CloseIntakeFlag);
    const bool intake_paused = closed.value_or(false);
    if (intake_paused)
        platform::log::info(TARGET, "PTT release paused audio intake ({}, immediate: {})", reason, immediate);
    ::audio::cue::play_for_phase_name("stop");
    if (app) app->pause_released_capture(id, intake_paused, immediate, reason);
}

}  // namespace

// ---- Key state machine -----------------------------------------------------------

std::string_view key_name_of_listener_key(std::string_view key) {
    struct Rename {
        std::string_view from;
        std::string_view to;
    };
    static constexpr Rename RENAMES[] = {
            {"Alt", "Alt"},
            {"AltGr", "Alt"},
            {"ControlLeft", "Control"},
            {"ControlRight", "Control"},
            {"MetaLeft", "Meta"},
            {"MetaRight", "Meta"},
            {"ShiftLeft", "Shift"},
            {"ShiftRight", "Shift"},
            {"KpReturn", "NumpadEnter"},
            {"KpMinus", "NumpadSubtract"},
            {"KpPlus", "NumpadAdd"},
            {"KpMultiply", "NumpadMultiply"},
            {"KpDivide", "NumpadDivide"},
            {"KpDecimal", "NumpadDecimal"},
            {"Kp0", "Numpad0"},
            {"Kp1", "Numpad1"},
            {"Kp2", "Numpad2"},
            {"Kp3", "Numpad3"},
            {"Kp4", "Numpad4"},
            {"Kp5", "Numpad5"},
            {"Kp6", "Numpad6"},
            {"Kp7", "Numpad7"},
            {"Kp8", "Numpad8"},
            {"Kp9", "Numpad9"},
    };
    for (const auto &rename : RENAMES)
        if (rename.from == key) return rename.to;
    return key;
}

std::optional<std::string_view> key_name_of_button(platform::key_listener::Button button) {
    if (button.kind != platform::key_listener::ButtonKind::Unknown) return std::nullopt;
    if (button.number == 3 || button.number == 8) return "Mouse4";
    if (button.number == 4 || button.number == 9) return "Mouse5";
    return std::nullopt;
}

void handle_key_change(const AppPtr &app, std::string_view listener_key, bool pressed) {
    handle_key_name_change(app, key_name_of_listener_key(listener_key), pressed);
}

void handle_mouse_button_change(const AppPtr &app, platform::key_listener::Button button, bool pressed) {
    if (auto name = key_name_of_button(button)) handle_key_name_change(app, *name, pressed);
}

void handle_key_name_change(const AppPtr &app, std::string_view key_name, bool pressed) {
    const auto push_to_talk = configured_combo_keys();
    const auto toggle = toggle_configured_combo_keys();
    if (push_to_talk.empty() && toggle.empty()) return;

    std::set<std::string, std::less<>> held;
    bool toggle_was_complete = false;
    {
        auto keys = PRESSED_KEYS.lock();
        if (keys.poisoned()) {
            platform::log::error(TARGET, "Failed to write to pressed keys (RwLock poisoned): poisoned lock");
            return;
        }
        toggle_was_complete = !toggle.empty() && !keys->empty() && holds_all(*keys, toggle);
        if (pressed)
            keys->emplace(key_name);
        else if (auto it = keys->find(key_name); it != keys->end())
            keys->erase(it);
        held = *keys;
    }

    if (!push_to_talk.empty()) {
        if (!held.empty() && holds_all(held, push_to_talk))
            start_push_to_talk(app);
        else
            stop_push_to_talk(app);
    }
    // Only the press that completes the combo toggles: auto-repeat of a
    // held combo and releases never do.
    if (pressed && !toggle.empty() && holds_all(held, toggle) && !toggle_was_complete) toggle_recording(app);
}

void start_push_to_talk(const AppPtr &app) {
    if (IS_KEY_HELD.load()) return;
    const auto combo = configured_combo_keys();
    const bool fn_only = combo.size() == 1 && combo.front() == "Function";
    auto id = request_shortcut_session(fn_only);
    if (!id) {
        emit_busy_throttled(app);
        return;
    }
    // A concurrent start won: the new id expires with its pending press.
    if (IS_KEY_HELD.exchange(true)) return;
    platform::log::info(TARGET, "Push-to-talk activated");
    ::audio::cue::play_for_phase_name("start");
    reveal_widget_and_emit(app, "push-to-talk-start", std::move(id));
}

void stop_push_to_talk(const AppPtr &app) {
    if (!IS_KEY_HELD.exchange(false)) return;
    platform::log::info(TARGET, "Push-to-talk deactivated");
    if (auto paused = pause_audio_capture_for_ptt_release(app, "shortcut release"); !paused)
        platform::log::error(TARGET, "Failed to pause audio capture for PTT release: {}", paused.error());
    if (app->has_window(PILL)) (void)app->emit("push-to-talk-stop", session_payload(shortcut_session_id()));
}

void toggle_recording(const AppPtr &app) {
    std::optional<std::string> id;
    if (!IS_TOGGLE_RECORDING.load()) {
        id = request_shortcut_session(false);
        if (!id) {
            emit_busy_throttled(app);
            return;
        }
    }
    bool was_recording = IS_TOGGLE_RECORDING.load();
    while (!IS_TOGGLE_RECORDING.compare_exchange_weak(was_recording, !was_recording)) {
    }
    if (was_recording) {
        platform::log::info(TARGET, "Toggle recording: stopping");
        if (auto paused = pause_audio_capture_for_ptt_release(app, "toggle stop"); !paused)
            platform::log::error(TARGET, "Failed to pause audio capture for toggle stop: {}", paused.error());
        // The release-pause thread plays the stop cue.
        if (app->has_window(PILL))
            if (auto sent = app->emit("toggle-recording-stop", session_payload(shortcut_session_id())); !sent)
                platform::log::error(TARGET, "Failed to emit toggle-recording-stop: {}", sent.error());
        return;
    }
    platform::log::info(TARGET, "Toggle recording: starting");
    ::audio::cue::play_for_phase_name("start");
    reveal_widget_and_emit(app, "toggle-recording-start", std::move(id));
}

void clear_pressed_keys() {
    auto keys = PRESSED_KEYS.lock();
    if (keys.poisoned()) return;
    keys->clear();
}

std::vector<std::string> pressed_keys() {
    auto keys = PRESSED_KEYS.lock();
    return {keys->begin(), keys->end()};
}

void emit_busy_throttled(const AppPtr &app) {
    if (IS_PAUSED.load()) return;
    const auto sentence = RECORDING_SESSIONS.busy_notice();
    if (!sentence) return;
    const std::uint64_t now = app->now_ms();
    const std::uint64_t last = LAST_BUSY_EMIT_MS.load();
    if ((now > last ? now - last : 0) < BUSY_NOTICE_INTERVAL_MS) return;
    LAST_BUSY_EMIT_MS.store(now);
    app->surface_widget_window_if_hidden();
    if (app->has_window(PILL)) (void)app->emit("recording-busy", Json(std::string(*sentence)));
}

// ---- Shortcut sessions ------------------------------------------------------------

std::optional<std::string> request_shortcut_session(bool fn_only) {
    if (IS_PAUSED.load() || !RECORDING_SESSIONS.accepts_recording()) return std::nullopt;
    std::string id;
    {
        auto session = SHORTCUT_SESSION.lock();
        if (session.poisoned()) return std::nullopt;
        if (IS_PAUSED.load() || session->has_value() || !RECORDING_SESSIONS.accepts_recording()) return std::nullopt;
        id = platform::util::Uuid::new_v4().to_string();
        *session = id;
    }
    RECORDING_SESSIONS.mark_shortcut_press(id, fn_only);
    // A press the page never admits must not hold the session for good.
    platform::runtime::spawn(platform::runtime::process_runtime(), [id]() -> asio::awaitable<void> {
        co_await RECORDING_SESSIONS.clock().sleep_for(PENDING_PRESS_EXPIRY);
        RECORDING_SESSIONS.expire_pending_shortcut(id);
    });
    return id;
}

std::optional<std::string> shortcut_session_id() {
    auto session = SHORTCUT_SESSION.lock();
    if (session.poisoned()) return std::nullopt;
    return *session;
}

std::expected<void, std::string> claim_recording_session(const std::string &id) {
    if (IS_PAUSED.load()) return std::unexpected(std::string("Recording is paused for shortcut setup"));
    auto session = SHORTCUT_SESSION.lock();
    if (session.poisoned()) return std::unexpected(std::string("Shortcut state unavailable"));
    if (*session && **session != id)
        return std::unexpected(std::string("The previous shortcut request is still finishing"));
    *session = id;
    return {};
}

bool finish_recording_session(const std::string &id) {
    auto session = SHORTCUT_SESSION.lock();
    if (session.poisoned() || *session != id) return false;
    session->reset();
    IS_KEY_HELD.store(false);
    IS_TOGGLE_RECORDING.store(false);
    clear_pressed_keys();
    return true;
}

void link_sessions() {
    static constexpr commands::recording::ShortcutSessionLink LINK{&claim_recording_session, &finish_recording_session,
                                                                  &shortcut_session_id};
    commands::recording::link_shortcut_sessions(&LINK);
}

void reveal_widget_and_emit(const AppPtr &app, std::string_view event, std::optional<std::string> id) {
    auto guard = std::make_shared<UndeliveredShortcutStart>(id);
    std::string name(event);
    auto work = [app, id = std::move(id), guard, name]() {
        app->surface_widget_window_if_hidden();
        if (!app->has_window(PILL)) {
            platform::log::error(TARGET, "Failed to emit {}: widget window not found", name);
            return;
        }
        if (auto sent = app->emit(name, session_payload(id)); !sent) {
            platform::log::error(TARGET, "Failed to emit {}: {}", name, sent.error());
            return;
        }
        guard->disarm();
    };
    guard.reset();  // the queued work alone owns it now
    if (auto queued = app->post_to_main(std::move(work)); !queued)
        platform::log::error(TARGET, "Failed to queue {}: {}", name, queued.error());
}

std::expected<void, std::string> pause_audio_capture_for_ptt_release(const AppPtr &app, std::string_view reason) {
    auto id = shortcut_session_id();
    if (!id) id = RECORDING_SESSIONS.capture_id();
    if (!id) return {};
    const bool immediate = RECORDING_SESSIONS.release_shortcut(*id);
    ::audio::capture::ACTIVE_RELEASE_TAILS.raise();
    auto spawned = spawn_thread([app, id = *id, reason = std::string(reason), immediate]() {
        release_pause(app, id, reason, immediate);
    });
    if (!spawned) {
        // No thread will count itself out: a stop would otherwise wait its
        // full second for a tail that never runs.
        ::audio::capture::ACTIVE_RELEASE_TAILS.lower();
        return std::unexpected(std::string("failed to spawn thread"));
    }
    return {};
}

void set_thread_spawner_for_testing(ThreadSpawner spawner) {
    std::lock_guard lock(spawner_mutex);
    thread_spawner = std::move(spawner);
}

std::expected<void, std::string> spawn_thread(std::function<void()> work) {
    ThreadSpawner spawner;
    {
        std::lock_guard lock(spawner_mutex);
        spawner = thread_spawner;
    }
    if (spawner) return spawner(std::move(work));
    // Joined with the program's other threads at exit; the key hook renames
    // its own.
    return platform::runtime::program_threads().start("ptt-release", std::move(work));
}

// ---- Armed combos and key names -------------------------------------------------------

namespace {

std::optional<std::string> read_slot(ArmedSlot &armed) {
    std::shared_lock lock(armed.slot_lock);
    return armed.slot;
}

std::vector<std::string> read_cache(ArmedSlot &armed) {
    std::shared_lock lock(armed.cache_lock);
    return armed.cache;
}

// False when the slot already held the value.
bool store_slot(ArmedSlot &armed, const std::optional<std::string> &key, std::string_view log_text) {
    {
        std::unique_lock lock(armed.slot_lock);
        if (armed.slot == key) return false;
        platform::log::info(TARGET, "{}{}", log_text, debug_form(key));
        armed.slot = key;
    }
    LINUX_HOTKEY_CONFIG_GENERATION.fetch_add(1);
    auto combo = build_combo_vec(read_slot(armed));
    std::unique_lock lock(armed.cache_lock);
    armed.cache = std::move(combo);
    return true;
}

}  // namespace

std::optional<std::string> get_configured_key() { return read_slot(CONFIGURED_KEY); }
std::optional<std::string> get_toggle_configured_key() { return read_slot(TOGGLE_CONFIGURED_KEY); }

void set_configured_key(const std::optional<std::string> &key) {
    if (!store_slot(CONFIGURED_KEY, key, "Setting push-to-talk key to: ")) return;
    // A half-held old combo must not complete the new one.
    IS_KEY_HELD.store(false);
    clear_pressed_keys();
}

void set_toggle_configured_key(const std::optional<std::string> &key) {
    if (!store_slot(TOGGLE_CONFIGURED_KEY, key, "Setting toggle-recording key to: ")) return;
    IS_TOGGLE_RECORDING.store(false);
    clear_pressed_keys();
}

std::vector<std::string> configured_combo_keys() { return read_cache(CONFIGURED_KEY); }
std::vector<std::string> toggle_configured_combo_keys() { return read_cache(TOGGLE_CONFIGURED_KEY); }

std::vector<std::string> build_combo_vec(const std::optional<std::string> &shortcut) {
    std::vector<std::string> keys;
    if (!shortcut) return keys;
    for (const std::string_view part : platform::global_shortcut::shortcut_parts(*shortcut))
        if (auto key = normalize_config_key_name(part)) keys.push_back(std::move(*key));
    std::ranges::stable_sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::optional<std::string> normalize_config_key_name(std::string_view name) {
    const std::string_view trimmed = platform::unicode::trim_white_space(name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(storage::config::fold_key_alias(trimmed));
}

bool is_keypad_key(std::string_view name) {
    static constexpr std::string_view KEYPAD[] = {
            "Numpad0",   "Numpad1",        "Numpad2",        "Numpad3",      "Numpad4",       "Numpad5",
            "Numpad6",   "Numpad7",        "Numpad8",        "Numpad9",      "NumpadAdd",     "NumpadSubtract",
            "NumpadMultiply", "NumpadDivide", "NumpadDecimal", "NumpadEnter",
    };
    return std::ranges::find(KEYPAD, name) != std::end(KEYPAD);
}

std::string key_code_to_display(std::string_view shortcut) {
    const auto parts = platform::global_shortcut::shortcut_parts(shortcut);
    if (parts.size() < 2) return key_code_to_display_single(shortcut);
    std::string shown;
    for (std::string_view part : parts) shown += (shown.empty() ? "" : " + ") + key_code_to_display_single(part);
    return shown;
}

std::string key_code_to_display_single(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> NAMES[] = {
            {"Control", "Ctrl"},
            {"LControl", "Left Ctrl"},
            {"ControlLeft", "Left Ctrl"},
            {"RControl", "Right Ctrl"},
            {"ControlRight", "Right Ctrl"},
            {"Alt", "Alt"},
            {"LAlt", "Left Alt"},
            {"AltLeft", "Left Alt"},
            {"RAlt", "Right Alt"},
            {"AltGr", "Right Alt"},
            {"RightAlt", "Right Alt"},
            {"AltRight", "Right Alt"},
            {"Shift", "Shift"},
            {"LShift", "Left Shift"},
            {"ShiftLeft", "Left Shift"},
            {"RShift", "Right Shift"},
            {"ShiftRight", "Right Shift"},
            {"Meta", "Super"},
            {"LMeta", "Left Super"},
            {"Super", "Left Super"},
            {"MetaLeft", "Left Super"},
            {"RMeta", "Right Super"},
            {"MetaRight", "Right Super"},
            {"Function", "Fn"},
            {"Fn", "Fn"},
            {"fn", "Fn"},
            {"Globe", "Fn"},
            {"CapsLock", "Caps Lock"},
            {"Escape", "Esc"},
            {"Tab", "Tab"},
            {"Space", "Space"},
            {"Mouse4", "Mouse 4"},
            {"Mouse5", "Mouse 5"},
            {"Backquote", "`"},
            {"BackQuote", "`"},
            {"Minus", "-"},
            {"Equal", "="},
            {"BracketLeft", "["},
            {"BracketRight", "]"},
            {"Backslash", "\\"},
            {"Semicolon", ";"},
            {"Quote", "'"},
            {"Comma", ","},
            {"Period", "."},
            {"Slash", "/"},
            {"NumpadAdd", "Num +"},
            {"NumpadSubtract", "Num -"},
            {"NumpadMultiply", "Num *"},
            {"NumpadDivide", "Num /"},
            {"NumpadDecimal", "Num ."},
    };
    for (const auto &[name, shown] : NAMES)
        if (name == key) return std::string(shown);
    std::string shown(key);
    if (key.starts_with("Key"))
        replace_all(shown, "Key", "");
    else if (key.size() >= 6 && key.starts_with("Numpad"))
        replace_all(shown, "Numpad", "Num ");
    return shown;
}

std::string get_key_display() {
    const auto key = get_configured_key();
    return key ? key_code_to_display(*key) : std::string(NOT_CONFIGURED);
}

std::string get_toggle_key_display() {
    const auto key = get_toggle_configured_key();
    return key ? key_code_to_display(*key) : std::string(NOT_CONFIGURED);
}

void sort_portal_modifiers(std::vector<std::string> &modifiers) {
    auto rank = [](const std::string &name) {
        static constexpr std::string_view ORDER[] = {"CTRL", "ALT", "SHIFT", "NUM", "LOGO"};
        const auto it = std::ranges::find(ORDER, name);
        return static_cast<int>(it - std::begin(ORDER));
    };
    std::ranges::stable_sort(modifiers, {}, rank);
}

// ---- Listener control and status --------------------------------------------------------

std::expected<bool, std::string> start_listener(const AppPtr &app) {
    const auto push_to_talk = get_configured_key();
    const auto toggle = get_toggle_configured_key();
    if (!push_to_talk && !toggle) {
        platform::log::info(TARGET, "No shortcut keys configured - user must set at least one");
        update_listener_status("idle");
        return false;
    }
    if (!LISTENER_RUNNING.exchange(true)) {
        SHOULD_STOP.store(false);
        update_listener_status("starting");
        platform::log::info(TARGET, "Starting keyboard listener (ptt: {}, toggle: {})", debug_form(push_to_talk),
                            debug_form(toggle));
        if (is_wayland()) {
            linux::start_listener_linux_portal(app);
            return true;
        }
        auto capability = default_hotkey_capability();
        capability.detail = "X11 session detected; using the existing keyhook global listener.";
        update_hotkey_capability(std::move(capability));
        if (auto started = linux::start_listener_linux_keyhook(app); !started) {
            // Nothing runs: the next start must start one, not resume it.
            LISTENER_RUNNING.store(false);
            update_listener_status("failed", started.error());
            return std::unexpected(started.error());
        }
        return true;
    }
    if (is_wayland()) {
        const std::uint64_t active = LINUX_PORTAL_ACTIVE_GENERATION.load();
        if (active != 0 && active != LINUX_HOTKEY_CONFIG_GENERATION.load()) {
            platform::log::info(TARGET, "Wayland portal shortcuts changed; rebinding listener");
            update_listener_status("starting");
            linux::start_listener_linux_portal(app);
            return true;
        }
        if (active != 0) {
            platform::log::info(TARGET, "Wayland portal listener already running or binding");
            return true;
        }
    }
    platform::log::info(TARGET, "Keyboard listener already running — resuming");
    SHOULD_STOP.store(false);
    IS_KEY_HELD.store(false);
    IS_TOGGLE_RECORDING.store(false);
    clear_pressed_keys();
    std::unique_lock lock(status_lock);
    listener_status().state = "installed";
    listener_status().last_error.reset();
    return true;
}

void pause_listener(const AppPtr &app) {
    platform::log::info(TARGET, "Pausing push-to-talk listener");
    IS_PAUSED.store(true);
    stop_push_to_talk(app);
    if (IS_TOGGLE_RECORDING.exchange(false)) {
        platform::log::info(TARGET, "Listener paused during toggle recording: stopping");
        if (auto paused = pause_audio_capture_for_ptt_release(app, "listener paused"); !paused)
            platform::log::error(TARGET, "Failed to pause audio capture for listener pause: {}", paused.error());
        if (app->has_window(PILL)) {
            (void)app->emit("toggle-recording-stop", session_payload(shortcut_session_id()));
            ::audio::cue::play_for_phase_name("stop");
        }
    }
    IS_KEY_HELD.store(false);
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
    clear_pressed_keys();
    update_listener_status("stopped");
}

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
    ListenerStatusInner inner;
    {
        std::shared_lock lock(status_lock);
        inner = listener_status();
    }
    PttListenerStatus status;
    status.state = inner.state;
    status.last_error = inner.last_error;
    status.hook_thread_id = inner.hook_thread_id;
    status.hook_handle_present = inner.hook_handle_present;
    status.hotkey_backend = inner.capability.backend;
    status.hotkey_supported = inner.capability.supported;
    status.hotkey_detail = inner.capability.detail;
    status.display_server = inner.capability.display_server;
    // The desktop session is always the session's own, read now.
    status.desktop_session = linux_desktop_session();
    status.push_to_talk_key = get_configured_key();
    status.toggle_recording_key = get_toggle_configured_key();
    status.paused = IS_PAUSED.load();
    return status;
}

void update_listener_status(std::string state, std::optional<std::string> last_error, std::uint32_t hook_thread_id,
                            bool hook_handle_present) {
    std::unique_lock lock(status_lock);
    auto &status = listener_status();
    status.state = std::move(state);
    status.last_error = std::move(last_error);
    status.hook_thread_id = hook_thread_id;
    status.hook_handle_present = hook_handle_present;
}

void update_hotkey_capability(HotkeyCapabilityStatus capability) {
    std::unique_lock lock(status_lock);
    listener_status().capability = std::move(capability);
}

HotkeyCapabilityStatus default_hotkey_capability() {
    HotkeyCapabilityStatus capability;
    capability.desktop_session = linux_desktop_session();
    if (is_wayland()) {
        capability.supported = false;
        capability.backend = "unsupported-wayland";
        capability.detail =
                "Wayland session detected; Quillory needs the XDG GlobalShortcuts portal for true global push-to-talk. "
                "Ubuntu 24.04 GNOME Wayland does not provide that portal by default.";
        capability.display_server = "wayland";
    } else {
        capability.supported = true;
        capability.backend = "x11-keyhook";
        capability.detail = "X11 session detected; Quillory will use the existing keyhook listener.";
        capability.display_server = "x11";
    }
    return capability;
}

HotkeyCapabilityStatus get_hotkey_capability_status() {
    std::shared_lock lock(status_lock);
    return listener_status().capability;
}

void mark_linux_wayland_unsupported(std::string detail) {
    update_hotkey_capability({false, "unsupported-wayland", std::move(detail), "wayland", linux_desktop_session()});
}

void mark_linux_wayland_portal_backend(std::optional<std::string> detail) {
    update_hotkey_capability({true, "wayland-portal",
                              detail.value_or("Wayland GlobalShortcuts portal is active for Quillory shortcuts."),
                              "wayland", linux_desktop_session()});
}

std::optional<std::string> linux_desktop_session() {
    if (auto desktop = non_blank_env("XDG_CURRENT_DESKTOP")) return desktop;
    return non_blank_env("DESKTOP_SESSION");
}

// ---- Portal shortcut definitions ----------------------------------------------------------

namespace {

// The XDG key name of a canonical key name, or none.
std::optional<std::string> xdg_key_name(const std::string &name) {
    if (name.size() == 4 && name.starts_with("Key")) {
        const char c = name[3];
        return std::string(1, (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (name.size() == 4 && name.starts_with("Num")) return std::string(1, name[3]);
    if (name.size() >= 2 && name[0] == 'F') {
        std::string_view digits = std::string_view(name).substr(1);
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (!digits.empty() && digits.size() <= 3 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) &&
            std::stoi(std::string(digits)) <= 255)
            return name;
    }
    static const std::pair<std::string_view, std::string_view> NAMED[] = {
            {"Space", "space"},           {"Tab", "Tab"},
            {"Return", "Return"},         {"Escape", "Escape"},
            {"BackSpace", "BackSpace"},   {"Backspace", "BackSpace"},
            {"CapsLock", "Caps_Lock"},    {"UpArrow", "Up"},
            {"DownArrow", "Down"},        {"LeftArrow", "Left"},
            {"RightArrow", "Right"},      {"Minus", "minus"},
            {"Equal", "equal"},           {"Comma", "comma"},
            {"Slash", "slash"},           {"Dot", "period"},
            {"Period", "period"},         {"Quote", "apostrophe"},
            {"BackQuote", "grave"},       {"Backquote", "grave"},
            {"BackSlash", "backslash"},   {"Backslash", "backslash"},
            {"SemiColon", "semicolon"},   {"Semicolon", "semicolon"},
            {"BracketLeft", "bracketleft"}, {"LeftBracket", "bracketleft"},
            {"BracketRight", "bracketright"}, {"RightBracket", "bracketright"},
            {"NumpadAdd", "KP_Add"},      {"NumpadSubtract", "KP_Subtract"},
            {"NumpadMultiply", "KP_Multiply"}, {"NumpadDivide", "KP_Divide"},
            {"NumpadDecimal", "KP_Decimal"}, {"NumpadEnter", "KP_Enter"},
    };
    for (const auto &[from, to] : NAMED)
        if (from == name) return std::string(to);
    if (name.size() == 7 && name.starts_with("Numpad") && name[6] >= '0' && name[6] <= '9')
        return "KP_" + std::string(1, name[6]);
    return std::nullopt;
}

bool is_kde_session() {
    const auto session = linux_desktop_session();
    if (!session) return false;
    std::string_view rest = *session;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view part = platform::unicode::trim_white_space(rest.substr(0, colon));
        if (platform::util::ascii_lower(part) == "kde") return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

bool uses_mouse(const std::vector<std::string> &keys) {
    return std::ranges::any_of(keys, [](const std::string &k) { return k == "Mouse4" || k == "Mouse5"; });
}

}  // namespace

std::optional<std::string> xdg_trigger_for_combo(const std::vector<std::string> &keys, bool kde) {
    std::vector<std::string> modifiers;
    std::optional<std::string> key;
    for (const auto &name : keys) {
        if (name == "Alt") {
            modifiers.emplace_back("ALT");
        } else if (name == "Control") {
            modifiers.emplace_back("CTRL");
        } else if (name == "Shift") {
            modifiers.emplace_back("SHIFT");
        } else if (name == "Meta") {
            modifiers.emplace_back("LOGO");
        } else if (name == "Mouse4" || name == "Mouse5") {
            return std::nullopt;
        } else if (key) {
            return std::nullopt;
        } else {
            if (kde && is_keypad_key(name)) modifiers.emplace_back("NUM");
            key = xdg_key_name(name);
        }
    }
    if (!key) return std::nullopt;
    sort_portal_modifiers(modifiers);
    std::string trigger;
    for (const auto &modifier : modifiers) trigger += modifier + "+";
    return trigger + *key;
}

PortalShortcutSpecs portal_shortcut_specs() {
    const bool kde = is_kde_session();
    PortalShortcutSpecs specs;
    auto offer = [&](const std::vector<std::string> &keys, std::string_view id, std::string_view description,
                     std::string_view warning) {
        if (keys.empty()) return;
        if (uses_mouse(keys)) {
            specs.warnings.emplace_back(warning);
            return;
        }
        specs.shortcuts.push_back({std::string(id), std::string(description), xdg_trigger_for_combo(keys, kde)});
    };
    offer(configured_combo_keys(), PORTAL_PUSH_TO_TALK_ID, "Hold to record with Quillory",
          "Push-to-talk uses a mouse button, which the Wayland GlobalShortcuts portal does not support.");
    offer(toggle_configured_combo_keys(), PORTAL_TOGGLE_ID, "Toggle Quillory recording",
          "Toggle recording uses a mouse button, which the Wayland GlobalShortcuts portal does not support.");
    return specs;
}

}  // namespace utils::push_to_talk
