// The crash-report relay: the shell plug-in "crash-relay" through which the
// page's own crash reporting reaches the native client. The page filters
// its envelopes and breadcrumbs first; here they join the native client,
// so its before-send and breadcrumb hooks and the privacy transport decide
// again what leaves the machine. The page brings its own browser client:
// the plug-in injects no script and writes no debug output.
//
//   page: invoke('plugin:crash-relay|envelope', {envelope: '<envelope wire form>'})
//         invoke('plugin:crash-relay|breadcrumb', {breadcrumb: {...}})
#pragma once

#include "platform/shell/shell.h"

#include <expected>
#include <string>
#include <string_view>

namespace platform::crash_relay {

inline constexpr std::string_view PLUGIN_NAME = "crash-relay";

// Registers the plug-in's two commands with the shell.
void install(platform::shell::Shell &shell);

// The commands' work. Both refuse arguments of the wrong shape with a text
// for the page; what the native client then drops is not an error.
std::expected<void, std::string> relay_envelope(const platform::shell::Json &args);
std::expected<void, std::string> relay_breadcrumb(const platform::shell::Json &args);

}  // namespace platform::crash_relay
