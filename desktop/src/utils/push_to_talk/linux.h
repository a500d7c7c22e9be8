// The two global listeners of utils::push_to_talk: the X11 key listener
// thread, and on Wayland the task that binds the shortcuts through the
// GlobalShortcuts portal and turns its signals into shortcut actions.
#pragma once

#include "platform/portal/global_shortcuts.h"
#include "utils/push_to_talk.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace utils::push_to_talk::linux {

// The X11 listener waits this long before it reports itself installed.
inline constexpr std::chrono::milliseconds KEYHOOK_START_DELAY{500};
// How often the portal listener collects the portal's answers and signals
// and looks at its stop flag and the combo generation: a stop or a combo
// change is seen well within 250 ms, a press within a few milliseconds.
inline constexpr std::chrono::milliseconds PORTAL_POLL{10};

// The X11 listener's callback: drops the event while stopped or paused,
// else hands key and button changes to the state machine.
void handle_listener_event(const AppPtr &app, const platform::key_listener::Event &event);

// Starts the X11 listener thread, one of the program's threads (joined at
// exit once stopped); fails only when the thread cannot be started ("failed
// to spawn thread").
std::expected<void, std::string> start_listener_linux_keyhook(const AppPtr &app);
// Ends a running X11 listener thread quietly and waits until it is gone:
// at the program's exit, before the shell it emits to goes away, and in
// tests and benchmarks, which start one per X server.
void stop_listener_linux_keyhook();

void start_listener_linux_portal(const AppPtr &app);
// One Activated or Deactivated signal of the portal listener bound to
// `session`: signals of other sessions, and any while stopped or paused,
// are dropped.
void handle_portal_signal(const AppPtr &app, const std::string &session, const platform::portal::ShortcutSignal &signal);
// Success: true when the combos changed, false when a stop was asked for.
asio::awaitable<std::expected<bool, std::string>> run_linux_portal_listener(AppPtr app, std::uint64_t generation);

}  // namespace utils::push_to_talk::linux
