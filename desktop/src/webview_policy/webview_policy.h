#pragma once

#include "platform/shell/context.h"
#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Keeps both webviews on the embedded page and limits what the page may
// hand to the desktop's URL opener.
namespace webview_policy {

// A shell plugin: a name and a hook on every navigation of any webview.
struct Plugin {
    std::string name;
    std::function<bool(std::string_view label, std::string_view url)> on_navigation;
};

// The URLs the page may open with the desktop's handler (anchored regex).
std::string_view open_pattern();

// Takes the windows the shell would create by itself out of its hands and
// returns copies of their definitions; writes the open pattern into the
// shell-open settings. A window marked for creation with a label other
// than "main" or "dashboard" is a fault of the build: throws.
std::vector<platform::shell::WindowDefinition> prepare_context(platform::shell::AppContext &context);

// Creates each window with `allowed` as its navigation handler and `guard`
// as its new-window handler; stops at the first failure.
std::expected<void, std::string> create_configured_windows(
    platform::shell::Shell &shell, const std::vector<platform::shell::WindowDefinition> &definitions);

// "webview-boundary": "main" and "dashboard" may go where `allowed` says;
// any other webview nowhere.
Plugin plugin();

// Whether a webview may navigate to `url`: the embedded page's scheme,
// host "localhost", no port, no user name or password.
bool allowed(std::string_view url);

// Refuses every request to open a new window.
platform::shell::NewWindowHandler guard();

// IPC commands.
platform::shell::CommandResult open_support_email(platform::shell::Invocation &call);
platform::shell::CommandResult broadcast_theme_change(platform::shell::Invocation &call);

}  // namespace webview_policy
