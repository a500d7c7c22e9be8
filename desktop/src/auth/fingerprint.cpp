#include "auth/fingerprint.h"

#include "platform/util/crypto.h"
#include "platform/util/text.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace auth::fingerprint {

namespace {

std::optional<std::string> read_whole(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

}  // namespace

bool is_valid_fingerprint(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string generate_device_fingerprint(const std::vector<std::filesystem::path> &sources) {
    std::string identity = "unknown";
    for (const auto &source : sources) {
        if (auto text = read_whole(source)) {
            identity = std::string(platform::util::trim(*text));
            break;
        }
    }
    std::string salt(16, '\0');
    platform::util::random_bytes(std::span(reinterpret_cast<std::uint8_t *>(salt.data()), salt.size()));
    return platform::util::sha256_hex(identity + ":" + platform::util::base64url_encode(salt));
}

std::string generate_device_fingerprint() {
    return generate_device_fingerprint({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

std::expected<std::string, std::string> get_or_create_device_fingerprint(SecureStorage &storage) {
    if (auto stored = storage.get_credentials(); stored && *stored && is_valid_fingerprint((*stored)->device_fingerprint))
        return (*stored)->device_fingerprint;
    auto kept = storage.store_device_fingerprint(generate_device_fingerprint());
    if (!kept) return std::unexpected(kept.error().to_string());
    return *kept;
}

}  // namespace auth::fingerprint
