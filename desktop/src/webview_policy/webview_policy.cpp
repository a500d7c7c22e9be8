#include "webview_policy/webview_policy.h"

#include "build_settings.h"

#include <glib.h>

#include <cstdint>
#include <stdexcept>

namespace webview_policy {

using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;

namespace {
constexpr std::uint32_t FIRST_PAINT_BACKGROUND = 0x0A0A0A;
}  // namespace

std::string_view open_pattern() { return build_settings::SHELL_OPEN_PATTERN; }

std::vector<platform::shell::WindowDefinition> prepare_context(platform::shell::AppContext &context) {
    std::vector<platform::shell::WindowDefinition> taken;
    for (auto &definition : context.windows) {
        if (!definition.create) continue;
        if (definition.label != "main" && definition.label != "dashboard")
            throw std::logic_error("window \"" + definition.label + "\" is marked for creation at start-up");
        taken.push_back(definition);
        definition.create = false;
    }
    context.plugins["shell"] = Json{{"open", std::string(open_pattern())}};
    return taken;
}

std::expected<void, std::string> create_configured_windows(
    platform::shell::Shell &shell, const std::vector<platform::shell::WindowDefinition> &definitions) {
    for (auto definition : definitions) {
        // The page's style sheet paints the default theme's canvas first;
        // the window shows the same colour before that, not a pale one.
        if (!definition.transparent) definition.background = FIRST_PAINT_BACKGROUND;
        auto created = shell.create_window(definition, allowed, guard());
        if (!created) return std::unexpected(created.error());
    }
    return {};
}

Plugin plugin() {
    return {"webview-boundary", [](std::string_view label, std::string_view url) {
                return (label == "main" || label == "dashboard") && allowed(url);
            }};
}

bool allowed(std::string_view url) {
    GUri *uri = g_uri_parse(std::string(url).c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD), nullptr);
    if (!uri) return false;
    const char *user = g_uri_get_user(uri);
    const bool ok = (!user || !*user) && g_uri_get_password(uri) == nullptr &&
                    g_strcmp0(g_uri_get_scheme(uri), build_settings::ASSET_SCHEME) == 0 &&
                    g_strcmp0(g_uri_get_host(uri), "localhost") == 0 && g_uri_get_port(uri) == -1;
    g_uri_unref(uri);
    return ok;
}

platform::shell::NewWindowHandler guard() {
    return [](std::string_view) { return false; };
}

CommandResult open_support_email(Invocation &call) {
    if (!call.shell || !call.shell->open_url(std::string("mailto:") + build_settings::SUPPORT_EMAIL))
        return std::unexpected(Json("Could not open the support email composer"));
    return Json();
}

CommandResult broadcast_theme_change(Invocation &call) {
    auto theme = platform::shell::arg<std::string>(call, "theme");
    if (!theme) return std::unexpected(theme.error());
    if (*theme != "black" && *theme != "light") return std::unexpected(Json("Invalid theme"));
    if (!call.shell || !call.shell->emit("theme-changed", *theme))
        return std::unexpected(Json("Could not synchronize theme"));
    return Json();
}

}  // namespace webview_policy
