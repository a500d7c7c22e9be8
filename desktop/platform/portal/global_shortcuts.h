// A client of the XDG desktop portal's GlobalShortcuts interface and of the
// host application registry, over GDBus on the session bus (service
// "org.freedesktop.portal.Desktop", object "/org/freedesktop/portal/desktop").
//
// Nothing here blocks for long and nothing runs on its own: the portal's
// answers (Request::Response) and the Activated/Deactivated signals are
// collected while the owner calls pump(), which never waits. The owner
// polls; one client is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::portal {

struct ShortcutDefinition {
    std::string id;
    std::string description;
    std::optional<std::string> preferred_trigger;
};

// A request's answer: 0 success, 1 cancelled by the user, 2 other failure.
struct Response {
    std::uint32_t code = 2;
    std::optional<std::string> session_handle;  // CreateSession
    std::vector<std::string> shortcuts;         // BindShortcuts: the bound ids
};

struct ShortcutSignal {
    bool activated = true;  // false: Deactivated
    std::string session_handle;
    std::string shortcut_id;
};

// The text of a non-zero response code.
std::string response_reason(std::uint32_t code);

// org.freedesktop.host.portal.Registry.Register(app_id, {}).
std::expected<void, std::string> register_host_app(const std::string &app_id);

class GlobalShortcuts {
public:
    // Connects to the session bus and checks that the portal offers the
    // interface (its "version" property).
    static std::expected<std::unique_ptr<GlobalShortcuts>, std::string> connect();
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts &) = delete;
    GlobalShortcuts &operator=(const GlobalShortcuts &) = delete;

    // Each returns the request's object path; its answer comes through
    // take_response.
    std::expected<std::string, std::string> create_session();
    std::expected<std::string, std::string> bind_shortcuts(const std::string &session_handle,
                                                           const std::vector<ShortcutDefinition> &shortcuts);

    // Receives what arrived since the last call; never waits.
    void pump();
    std::optional<Response> take_response(const std::string &request_path);
    std::optional<ShortcutSignal> next_signal();

private:
    struct Impl;
    explicit GlobalShortcuts(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::portal
