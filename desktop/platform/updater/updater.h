// The program's self-update for its AppImage build: it reads the update
// manifest from the maker's download host, offers a version newer than the
// running one only when the build's key signed it, and replaces the
// AppImage with the downloaded package once its size, SHA-256 digest and
// signature all match. Nothing it downloads runs before that: the page
// relaunches the program afterwards.
//
// The manifest (JSON):
//   {"version": "4.2.0", "pub_date": "2026-12-01T10:00:00Z", "notes": "…",
//    "platforms": {"linux-x86_64": {"url": "https://<download host>/…",
//                                   "size": 123, "sha256": "<64 hex>",
//                                   "signature": "<Base64 of 64 bytes>"}}}
// The signature is Ed25519 over signed_message(): version, platform, size
// and digest together, so neither an altered package nor an older package
// offered under a newer version passes.
//
// Packages and the manifest come over HTTPS from the manifest's own host
// only; a redirect elsewhere is refused.
#pragma once

#include "platform/http/client.h"

#include <asio/awaitable.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::updater {

// The one platform this program is built for.
inline constexpr std::string_view PLATFORM = "linux-x86_64";
inline constexpr std::size_t MAX_MANIFEST_BYTES = 256 * 1024;

struct Settings {
    // The manifest's HTTPS address (the context's updater endpoint).
    std::string manifest_url;
    // The build's verification key: a public-key file of the minisign
    // signing tool as one Base64 text (the context's updater pubkey).
    std::string public_key;
    std::string current_version;
    // The AppImage this process runs from; none for any other install.
    std::optional<std::filesystem::path> appimage;
    // Trusted instead of the system's authorities (tests only).
    std::optional<std::filesystem::path> ca_file;
};

// A SemVer 2.0 version: numbers, pre-release identifiers; build metadata
// is read and ignored, as precedence ignores it.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;

    static std::optional<Version> parse(std::string_view text);
    std::strong_ordering operator<=>(const Version &other) const;
    bool operator==(const Version &other) const { return (*this <=> other) == 0; }
};

// The raw Ed25519 key inside a minisign public-key file given as Base64;
// none when the text is not one.
std::optional<std::array<std::uint8_t, 32>> parse_public_key(std::string_view base64_file);

// What the signature covers.
std::string signed_message(std::string_view version, std::string_view platform, std::uint64_t size,
                           std::string_view sha256_hex);

// True when `signature_base64` is the Base64 of a valid Ed25519 signature
// of `message` by `key`.
bool verify_signature(const std::array<std::uint8_t, 32> &key, std::string_view message,
                      std::string_view signature_base64);

// An update the manifest offers, its signature already checked.
struct Update {
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> notes;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::string signature;
    // The request headers of the check, sent again with the download.
    http::Headers headers;
};

// Reported while a package downloads: the size first, then received
// pieces (several chunks may be summed into one), then the end.
struct DownloadEvent {
    enum class Kind { started, progress, finished } kind = Kind::started;
    std::uint64_t bytes = 0;  // started: the whole size; progress: bytes in this piece
};
using DownloadListener = std::function<void(const DownloadEvent &)>;

class Updater {
public:
    // Fails when the key is not a minisign public key, or the manifest
    // address is not HTTPS.
    static std::expected<Updater, std::string> create(Settings settings);

    // The update the manifest offers; none when its version is not newer
    // than the running one. `headers` go with the request.
    asio::awaitable<std::expected<std::optional<Update>, std::string>> check(http::Headers headers) const;

    // Downloads `update` beside the AppImage and puts it in the AppImage's
    // place. Any failure leaves the AppImage as it was and no file behind.
    asio::awaitable<std::expected<void, std::string>> download_and_install(const Update &update,
                                                                           DownloadListener listener) const;

    const Settings &settings() const { return settings_; }

private:
    Updater(Settings settings, std::array<std::uint8_t, 32> key) : settings_(std::move(settings)), key_(key) {}
    // A client whose replies may hold at most `reply_limit` bytes.
    std::expected<http::Client, std::string> client(std::uint64_t reply_limit) const;
    asio::awaitable<std::expected<http::Response, std::string>> get(const http::Client &client, std::string url,
                                                                    const http::Headers &headers) const;

    Settings settings_;
    std::array<std::uint8_t, 32> key_;
};

// The texts the page shows after "Update failed: " or "Update check failed: ".
inline constexpr std::string_view NOT_AN_APPIMAGE =
    "This copy of Quillory was not started from its AppImage, so it cannot replace itself. Update it the way it "
    "was installed.";
inline constexpr std::string_view BAD_SIGNATURE = "The update's signature is not valid";

}  // namespace platform::updater
