// System-wide shortcuts: a shortcut registered here reaches the handler
// whichever window has the keyboard. On X11 each one is a passive key grab
// on the root window, made on a connection of our own whose events a
// dedicated thread reads; other sessions (Wayland) cannot grab keys, and
// registering there fails with a text saying so.
#pragma once

#include "platform/global_shortcut/shortcut.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::global_shortcut {

enum class ShortcutState { pressed, released };

using Handler = std::function<void(const Shortcut &shortcut, ShortcutState state)>;
// Runs one handler call where it should run (the program posts it to the
// main loop); without one the call runs on the event thread.
using Dispatcher = std::function<void(std::function<void()>)>;

class GlobalShortcuts {
public:
    explicit GlobalShortcuts(Handler handler, Dispatcher dispatch = {});
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts &) = delete;
    GlobalShortcuts &operator=(const GlobalShortcuts &) = delete;

    // Grabs the shortcut; connects to the display on first use. Safe from
    // any thread. Fails when the session cannot grab keys, the shortcut is
    // already registered here, no key of the keyboard produces its key, or
    // another program holds it.
    std::expected<void, std::string> register_shortcut(const Shortcut &shortcut);
    std::expected<void, std::string> unregister(const Shortcut &shortcut);
    void unregister_all();
    bool is_registered(const Shortcut &shortcut) const;
    std::vector<Shortcut> registered() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::global_shortcut
