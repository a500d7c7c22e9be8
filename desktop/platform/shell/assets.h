#pragma once

#include "platform/embedded_assets.h"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::shell {

// The entry of `assets` (sorted by path) that serves request path `path`:
// the exact file, else path + ".html", else path + "/index.html", else the
// entry document, so every unknown path shows the page. Null only when the
// table holds no entry document.
const EmbeddedAsset *resolve_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path);

// The file's content, decompressed into a new buffer.
std::expected<std::string, std::string> decompress(const EmbeddedAsset &asset);

// The Content-Security-Policy header of an HTML document: the configured
// policy with the document's inline-script hashes added to script-src.
// None for other files.
std::optional<std::string> content_security_policy_for(std::string_view policy, const EmbeddedAsset &asset);

}  // namespace platform::shell
