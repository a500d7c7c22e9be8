/*
 * Connects the settings commands to the application shell: events, the pill window and the global
 * shortcuts. app_handle_of chooses the handle from the shell pointer of the call, so command code
 * runs the same steps with a shell or without one. Without a shell, events and shortcut
 * registration answer an error, while the pill calls do nothing.
 */
#include "commands/settings_app.h"

#include "commands/window.h"
#include "utils/hotkey.h"

namespace commands::settings {
namespace {

class DetachedApp final : public SettingsAppHandle {
public:
    std::expected<void, std::string> emit(std::string_view, const platform::shell::Json &) override {
        return std::unexpected(std::string("No window is open"));
    }
    std::expected<bool, std::string> set_pill_visible(bool) override { return false; }
    void surface_pill() override {}
    void place_locked_pill() override {}
    std::expected<void, std::string> register_hotkeys() override {
        return std::unexpected(std::string("The application shell is not running"));
    }
};

}  // namespace

std::expected<void, std::string> ShellSettingsApp::emit(std::string_view event, const platform::shell::Json &payload) {
    return shell_.emit(event, payload);
}

std::expected<bool, std::string> ShellSettingsApp::set_pill_visible(bool visible) {
    platform::shell::Window *pill = shell_.window("main");
    // No window answers false and not an error, so a caller can tell a missing pill from a
    // failure.
    if (!pill) return false;
    if (visible)
        pill->show();
    else
        pill->hide();
    return true;
}

void ShellSettingsApp::surface_pill() { commands::window::surface_widget_window(shell_); }

void ShellSettingsApp::place_locked_pill() { commands::window::place_widget_at_default_spot(shell_); }

std::expected<void, std::string> ShellSettingsApp::register_hotkeys() {
    return utils::hotkey::register_hotkeys(shell_);
}

std::shared_ptr<SettingsAppHandle> app_handle_of(platform::shell::Shell *shell) {
    // The handle keeps a reference, so the shell must outlive it.
    if (shell) return std::make_shared<ShellSettingsApp>(*shell);
    return std::make_shared<DetachedApp>();
}

}  // namespace commands::settings
