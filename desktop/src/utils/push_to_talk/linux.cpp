/*
 * Feeds global shortcut events on Linux into the push-to-talk state machine, from an X11 key
 * listener on its own thread or from a Wayland portal session run as a coroutine. X11 events go
 * through the key state machine, which matches combos itself; portal signals name a shortcut
 * already and go straight to the start, stop and toggle calls. Both paths drop events while
 * SHOULD_STOP or IS_PAUSED is set, and report their progress through the listener status and the
 * ptt-hook events. The X11 thread is ended by a stop call that waits for it; the portal loop polls
 * SHOULD_STOP and the configuration generation instead.
 */
#include "utils/push_to_talk/linux.h"

#include "platform/key_listener/key_listener.h"
#include "platform/log/log.h"
#include "platform/portal/global_shortcuts.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "platform/util/xdg.h"
#include "utils/push_to_talk/linux_portal_identity.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace utils::push_to_talk::linux {
namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::utils::push_to_talk::linux";

using Json = platform::shell::Json;

// ---- The X11 listener thread ------------------------------------------------------

struct Keyhook {
    // Guards the other fields. It is not recursive, so nothing that may destroy a thread's work
    // can run while it is held.
    std::mutex mutex;
    std::condition_variable ended;
    int threads = 0;                                      // listener threads alive
    platform::key_listener::Listener *listener = nullptr;  // the one now listening
    // Remembers a stop that arrives while no listener is published yet; the next start clears it.
    bool stop_requested = false;
};
// Made before main and destroyed after it: the listener threads that use it
// belong to the program's thread group, which the exit sequence joins before
// main returns.
Keyhook KEYHOOK;
Keyhook &keyhook() { return KEYHOOK; }

}  // namespace

void handle_listener_event(const AppPtr &app, const platform::key_listener::Event &event) {
    // Releases are dropped here as well as presses, so a key let go during a pause never reaches
    // the key state machine.
    if (SHOULD_STOP.load(std::memory_order_relaxed) || IS_PAUSED.load(std::memory_order_relaxed)) return;
    using platform::key_listener::EventKind;
    switch (event.kind) {
    case EventKind::key_press: handle_key_change(app, event.key, true); break;
    case EventKind::key_release: handle_key_change(app, event.key, false); break;
    case EventKind::button_press: handle_mouse_button_change(app, event.button, true); break;
    case EventKind::button_release: handle_mouse_button_change(app, event.button, false); break;
    }
}

namespace {

// The listen call; its failure text, or none when it ended on request.
std::optional<std::string> listen(const AppPtr &app) {
    auto opened = platform::key_listener::Listener::open();
    if (!opened) return "Linux keyboard listener failed: " + opened.error();
    auto &listener = **opened;
    {
        // Publishing the pointer and reading stop_requested under one lock leaves no gap: a stop
        // either finds the pointer and stops the listener itself, or came earlier and is seen
        // here.
        std::lock_guard lock(keyhook().mutex);
        keyhook().listener = &listener;
        if (keyhook().stop_requested) listener.stop();
    }
    // A throw must not cross the X library's frames: it is caught here and
    // ends the recording.
    std::optional<std::string> panic;
    auto ran = listener.run([&](const platform::key_listener::Event &event) {
        // Keeps the first failure's message and ignores events still delivered before run()
        // returns.
        if (panic) return;
        try {
            handle_listener_event(app, event);
        } catch (...) {
            panic = platform::runtime::panic_message(std::current_exception());
            listener.stop();
        }
    });
    {
        // The pointer must be withdrawn before this function returns and destroys the listener, or
        // a concurrent stop would call into a dead object.
        std::lock_guard lock(keyhook().mutex);
        keyhook().listener = nullptr;
    }
    // Checked ahead of the result of run(), because the stop() made after a throw could otherwise
    // pass for an ordinary end.
    if (panic) {
        platform::log::error(TARGET, "Push-to-talk listener thread panicked: {}", *panic);
        return std::string("Linux keyboard listener thread panicked");
    }
    if (!ran) return "Linux keyboard listener failed: " + ran.error();
    // With no error from run(), SHOULD_STOP alone tells a requested end from an unexpected one. A
    // run() error is reported even during a stop.
    if (SHOULD_STOP.load()) return std::nullopt;
    return std::string("Linux keyboard listener exited unexpectedly");
}

void keyhook_thread(const AppPtr &app) {
    std::this_thread::sleep_for(KEYHOOK_START_DELAY);
    update_listener_status("installed", std::nullopt, 0, true);
    (void)app->emit("ptt-hook-installed", nullptr);

    std::optional<std::string> failure;
    // Catches what is thrown outside the event callback, such as while opening the listener. The
    // page gets the same fixed text in both cases; the details go only to the log.
    try {
        failure = listen(app);
    } catch (...) {
        platform::log::error(TARGET, "Push-to-talk listener thread panicked: {}",
                             platform::runtime::panic_message(std::current_exception()));
        failure = "Linux keyboard listener thread panicked";
    }
    // Cleared before the status and the event go out, so code reacting to ptt-hook-error already
    // sees the listener as not running.
    LISTENER_RUNNING.store(false);
    if (failure) {
        platform::log::warn(TARGET, "{}", *failure);
        update_listener_status("failed", failure, 0, false);
        (void)app->emit("ptt-hook-error", Json(*failure));
    }
}

// ---- The portal listener --------------------------------------------------------------

std::string joined(const std::vector<std::string> &texts) {
    std::string out;
    // The separator goes in only once there is text: "a" and "b" give "a b", with no space at
    // either end.
    for (const auto &text : texts) out += (out.empty() ? "" : " ") + text;
    return out;
}

const platform::runtime::MonotonicClock &poll_clock() { return platform::runtime::system_monotonic_clock(); }

// Waits, without a limit of its own, for the answer to one request.
asio::awaitable<platform::portal::Response> await_response(platform::portal::GlobalShortcuts &portal,
                                                           const std::string &request) {
    // Both parameters are references held across suspensions, so the caller must keep the portal
    // and the request string alive until this finishes.
    while (true) {
        portal.pump();
        if (auto response = portal.take_response(request)) co_return std::move(*response);
        co_await poll_clock().sleep_for(PORTAL_POLL);
    }
}

std::optional<portal_identity::DesktopEntry> desktop_entry(const AppPtr &app) {
    const auto appimage = app->appimage_path();
    const auto data = platform::util::xdg::data_dir();
    // None when the program does not run from an AppImage or no data directory is known; identity
    // registration is still attempted without an entry.
    if (!appimage || !data) return std::nullopt;
    return portal_identity::appimage_entry(*data, portal_identity::APP_ID, portal_identity::PRODUCT_NAME, *appimage);
}

}  // namespace

std::expected<void, std::string> start_listener_linux_keyhook(const AppPtr &app) {
    {
        // The thread is counted before it exists, so a stop right after this call waits for it.
        // The lock is released before spawning because dropped work runs ~CountedOut, which takes
        // the same mutex.
        std::lock_guard lock(keyhook().mutex);
        keyhook().stop_requested = false;
        ++keyhook().threads;
    }
    // Counts the listener out once its work is gone: when its thread ends,
    // or when the work is dropped unrun (no thread could be started), so a
    // stop never waits for a listener that does not exist.
    struct CountedOut {
        ~CountedOut() {
            std::lock_guard lock(keyhook().mutex);
            --keyhook().threads;
            keyhook().ended.notify_all();
        }
    };
    auto started = spawn_thread([app, counted = std::make_shared<CountedOut>()]() {
        pthread_setname_np(pthread_self(), "ptt-keyhook");
        keyhook_thread(app);
    });
    if (!started) return std::unexpected(std::string("failed to spawn thread"));
    return {};
}

void stop_listener_linux_keyhook() {
    // Set before the listener is stopped, so that listen() takes the end as requested and reports
    // no failure.
    SHOULD_STOP.store(true);
    std::unique_lock lock(keyhook().mutex);
    keyhook().stop_requested = true;
    if (keyhook().listener) keyhook().listener->stop();
    // Waiting releases the mutex, which the listener thread needs to withdraw its pointer and
    // count itself out. Calling this from the listener thread would wait forever for itself.
    keyhook().ended.wait(lock, [] {
        // A thread still in its start delay finds the request once it listens.
        return keyhook().threads == 0;
    });
}

void handle_portal_signal(const AppPtr &app, const std::string &session, const platform::portal::ShortcutSignal &signal) {
    if (signal.session_handle != session || SHOULD_STOP.load() || IS_PAUSED.load()) return;
    // The end of a toggle activation matches no branch, so one press and release flips the
    // recording once.
    if (signal.activated && signal.shortcut_id == PORTAL_PUSH_TO_TALK_ID)
        start_push_to_talk(app);
    else if (signal.activated && signal.shortcut_id == PORTAL_TOGGLE_ID)
        toggle_recording(app);
    else if (!signal.activated && signal.shortcut_id == PORTAL_PUSH_TO_TALK_ID)
        stop_push_to_talk(app);
}

void start_listener_linux_portal(const AppPtr &app) {
    const std::uint64_t generation = LINUX_HOTKEY_CONFIG_GENERATION.load();
    // Marks this generation as the owner of the shared status. If 4 runs and a listener for 5
    // starts, 4 finds 5 at its end and leaves everything alone; had it found 4, it would write 0
    // and clean up.
    LINUX_PORTAL_ACTIVE_GENERATION.exchange(generation);
    platform::runtime::spawn(platform::runtime::process_runtime(), [app, generation]() -> asio::awaitable<void> {
        auto outcome = co_await run_linux_portal_listener(app, generation);
        std::uint64_t owned = generation;
        // A newer listener took over: its status is not ours to touch.
        if (!LINUX_PORTAL_ACTIVE_GENERATION.compare_exchange_strong(owned, 0)) co_return;
        LISTENER_RUNNING.store(false);
        if (!outcome) {
            mark_linux_wayland_unsupported(outcome.error());
            platform::log::warn(TARGET, "{}", outcome.error());
            update_listener_status("failed", outcome.error(), 0, false);
            (void)app->emit("ptt-hook-error", Json(outcome.error()));
        } else if (*outcome) {
            update_listener_status("stopped", std::nullopt, 0, false);
        }
    });
}

asio::awaitable<std::expected<bool, std::string>> run_linux_portal_listener(AppPtr app, std::uint64_t generation) {
    const auto specs = portal_shortcut_specs();
    if (specs.shortcuts.empty()) {
        if (!specs.warnings.empty())
            co_return std::unexpected(joined(specs.warnings) + " Choose a keyboard shortcut or switch to an X11 session.");
        co_return std::unexpected(std::string("No Quillory shortcuts are configured for the Wayland portal."));
    }
    // A failed registration is only logged, and the session is still attempted.
    if (auto registered = portal_identity::register_identity(desktop_entry(app), portal_identity::APP_ID); !registered)
        platform::log::warn(TARGET, "Wayland shortcut portal identity registration unavailable: {}", registered.error());

    auto connected = platform::portal::GlobalShortcuts::connect();
    if (!connected)
        co_return std::unexpected("Wayland GlobalShortcuts portal is unavailable: " + connected.error() +
                                  ". On Ubuntu 24.04 GNOME Wayland, use X11 or bind a custom system shortcut to "
                                  "`xdg-open quillory://toggle-recording` for toggle mode.");
    auto &portal = **connected;

    auto created = portal.create_session();
    if (!created) co_return std::unexpected("Failed to create Wayland GlobalShortcuts session: " + created.error());
    const auto session_answer = co_await await_response(portal, *created);
    if (session_answer.code != 0)
        co_return std::unexpected("Failed to create Wayland GlobalShortcuts session: " +
                                  platform::portal::response_reason(session_answer.code));
    if (!session_answer.session_handle)
        co_return std::unexpected(std::string("Failed to create Wayland GlobalShortcuts session: no session handle"));
    const std::string session = *session_answer.session_handle;

    std::vector<platform::portal::ShortcutDefinition> definitions;
    for (const auto &spec : specs.shortcuts) definitions.push_back({spec.id, spec.description, spec.preferred_trigger});
    auto bind = portal.bind_shortcuts(session, definitions);
    if (!bind) co_return std::unexpected("Failed to bind Wayland GlobalShortcuts: " + bind.error());
    // The portal may show the user a dialog: no time limit of our own.
    const auto approval = co_await await_response(portal, *bind);
    if (approval.code != 0)
        co_return std::unexpected("Wayland GlobalShortcuts binding was not approved: " +
                                  platform::portal::response_reason(approval.code));
    // An answer with code 0 can still carry no shortcuts, which would leave nothing to listen for,
    // so it counts as a failure.
    if (approval.shortcuts.empty())
        co_return std::unexpected(std::string("No Quillory shortcuts were approved in the Wayland GlobalShortcuts dialog."));

    std::optional<std::string> detail;
    if (!specs.warnings.empty())
        detail = "Wayland GlobalShortcuts portal is active for supported keyboard shortcuts. " + joined(specs.warnings);
    mark_linux_wayland_portal_backend(detail);
    update_listener_status("installed", std::nullopt, 0, true);
    (void)app->emit("ptt-hook-installed", nullptr);
    platform::log::info(TARGET, "Wayland GlobalShortcuts listener installed");

    while (true) {
        // Tested before the generation, so when both have changed the end counts as a requested
        // stop.
        if (SHOULD_STOP.load()) co_return false;
        if (LINUX_HOTKEY_CONFIG_GENERATION.load() != generation) co_return true;
        // One pump may queue several signals; the inner loop handles them all, in order, before
        // sleeping, so a quick press and release are not spread over two polls.
        portal.pump();
        while (auto signal = portal.next_signal()) handle_portal_signal(app, session, *signal);
        co_await poll_clock().sleep_for(PORTAL_POLL);
    }
}

}  // namespace utils::push_to_talk::linux
