#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace platform {

// One file of the built web page, stored Brotli-compressed in the program.
struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/index-….js"
    std::string_view mime_type;
    std::span<const unsigned char> brotli;
    std::size_t size;  // uncompressed
    // For an HTML document: the CSP sources ("'sha256-…'") of its inline
    // scripts, blank-separated; empty for every other file.
    std::string_view inline_script_hashes;
};

// The table generated at build time from the page's files, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace platform
