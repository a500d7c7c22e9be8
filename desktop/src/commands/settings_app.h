#pragma once
// What the settings and preference commands ask of the application: events
// to every window, the pill window "main" and the global shortcuts. The
// program passes the shell; tests pass a recorder.

#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"
#include "storage/config_state.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace commands::settings {

class SettingsAppHandle {
public:
    virtual ~SettingsAppHandle() = default;
    // Sends an event to every window; the error text when it could not go.
    virtual std::expected<void, std::string> emit(std::string_view event, const platform::shell::Json &payload) = 0;
    // Shows or hides the pill: false when the window does not exist, the
    // error text when the window refused.
    virtual std::expected<bool, std::string> set_pill_visible(bool visible) = 0;
    // Brings the pill into view without taking the focus; logs its own
    // failures.
    virtual void surface_pill() = 0;
    // Moves the pill to the default spot of its monitor, where a locked
    // pill lives.
    virtual void place_locked_pill() = 0;
    // Registers the global shortcuts again from the live settings.
    virtual std::expected<void, std::string> register_hotkeys() = 0;
};

// The program's handle over its shell (main thread for the window work).
class ShellSettingsApp final : public SettingsAppHandle {
public:
    explicit ShellSettingsApp(platform::shell::Shell &shell) : shell_(shell) {}
    std::expected<void, std::string> emit(std::string_view event, const platform::shell::Json &payload) override;
    std::expected<bool, std::string> set_pill_visible(bool visible) override;
    void surface_pill() override;
    void place_locked_pill() override;
    std::expected<void, std::string> register_hotkeys() override;

private:
    platform::shell::Shell &shell_;
};

// The handle a command uses: the shell's when the call came through one;
// without a shell (calls made natively before the windows exist) events go
// nowhere and there is no pill.
std::shared_ptr<SettingsAppHandle> app_handle_of(platform::shell::Shell *shell);

// The live settings of a call, or the shell's missing-state text.
inline std::expected<std::shared_ptr<storage::ConfigState>, platform::shell::Json> config_of(
        const platform::shell::Invocation &call) {
    return platform::shell::state<storage::ConfigState>(call, "state");
}

// A command with one "enabled" argument over the live settings; `body`
// answers the command's own result.
template <class Body>
platform::shell::CommandResult enabled_command(const platform::shell::Invocation &call, Body &&body) {
    auto enabled = platform::shell::arg<bool>(call, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    return body(*enabled, **config);
}

}  // namespace commands::settings
