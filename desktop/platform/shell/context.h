#pragma once

#include "platform/embedded_assets.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

// How the shell builds one window and its webview.
struct WindowDefinition {
    std::string label;
    std::string url;  // relative to the embedded page's origin
    std::string title;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool visible = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool focus = true;
    bool create = true;  // the shell would create it at start by itself
    // What an opaque window shows before its page first paints (0xRRGGBB);
    // unset, the toolkit's own background.
    std::optional<std::uint32_t> background;
};

// One command of the resolved access table with the window labels its
// entries name, in capability order.
struct AccessRule {
    std::string_view command;
    std::span<const std::string_view> windows;
};

// The per-window command permissions, resolved at build time. Both lists
// are sorted by command name (byte order).
struct AccessTable {
    std::span<const AccessRule> allowed;
    std::span<const AccessRule> denied;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string executable_name;  // the installed program's file name
};

// Everything the shell needs to know about this program, generated at
// build time and compiled in; nothing of it is read from disk.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::vector<WindowDefinition> windows;
    std::string content_security_policy;
    std::string asset_scheme;  // the embedded page lives at asset_scheme + "://localhost/"
    nlohmann::json plugins = nlohmann::json::object();  // plugin name -> settings
    AccessTable access;
    std::span<const EmbeddedAsset> assets;
};

// Built by the generated code of the web page's build.
AppContext generate_context();

}  // namespace platform::shell
