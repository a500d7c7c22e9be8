// The self-update plug-in "updater" of the shell: the page's two calls and
// the handles it holds between them.
//
//   page: invoke('plugin:updater|check', {headers: {...}})
//           -> null, or {rid, version, date, body} (the handle stays in the
//              shell's resource table until plugin:resources|close)
//         invoke('plugin:updater|download_and_install', {rid, channel})
//           -> null once the AppImage was replaced; meanwhile the calling
//              window hears "updater-progress" {channel, event, data}:
//              "Started" {contentLength}, "Progress" {chunkLength}, "Finished"
#pragma once

#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"
#include "platform/updater/updater.h"

#include <string_view>

namespace platform::updater {

inline constexpr std::string_view PLUGIN_NAME = "updater";
inline constexpr std::string_view PROGRESS_EVENT = "updater-progress";

// Registers the plug-in. When `settings` cannot make an updater (a broken
// key), both calls answer why.
void install(shell::Shell &shell, runtime::Runtime &runtime, Settings settings);

// The page's request headers, refused when a name is not an HTTP token or a
// value holds a line break or another control character.
std::expected<http::Headers, std::string> read_headers(const shell::Json &headers);

}  // namespace platform::updater
