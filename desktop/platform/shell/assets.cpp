#include "platform/shell/assets.h"

#include "platform/log/log.h"
#include "platform/shell/log_target.h"

#include <brotli/decode.h>

#include <algorithm>

#include "platform/util/url.h"

namespace platform::shell {
namespace {

const EmbeddedAsset *find_exact(std::span<const EmbeddedAsset> assets, std::string_view path) {
    const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                     [](const EmbeddedAsset &a, std::string_view p) { return a.path < p; });
    return it != assets.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

const EmbeddedAsset *resolve_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path) {
    std::string path = platform::util::percent_decode(request_path);
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    for (size_t i = 0; i < std::size(candidates); ++i) {
        if (const EmbeddedAsset *asset = find_exact(assets, "/" + candidates[i])) return asset;
        if (i + 1 < std::size(candidates))
            log::debug(LOG_TARGET, "asset {} not found; trying {}", candidates[i], candidates[i + 1]);
    }
    return nullptr;
}

std::expected<std::string, std::string> decompress(const EmbeddedAsset &asset) {
    std::string out(asset.size, '\0');
    size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                                reinterpret_cast<uint8_t *>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
        return std::unexpected("embedded file " + std::string(asset.path) + " is damaged");
    return out;
}

std::optional<std::string> content_security_policy_for(std::string_view policy, const EmbeddedAsset &asset) {
    if (!asset.mime_type.starts_with("text/html")) return std::nullopt;
    std::string csp(policy);
    if (asset.inline_script_hashes.empty()) return csp;
    const std::string directive = "script-src";
    size_t pos = csp.find(directive);
    while (pos != std::string::npos && pos != 0 && csp.compare(pos - 2, 2, "; ") != 0)
        pos = csp.find(directive, pos + 1);
    if (pos == std::string::npos) return csp + "; script-src " + std::string(asset.inline_script_hashes);
    const size_t end = csp.find(';', pos);
    csp.insert(end == std::string::npos ? csp.size() : end, " " + std::string(asset.inline_script_hashes));
    return csp;
}

}  // namespace platform::shell
