#include "auth/key_storage.h"

#include "platform/log/log.h"
#include "platform/secret/secret.h"
#include "platform/util/crypto.h"
#include "platform/util/text.h"
#include "storage/io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace auth::key_storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = "quillory_desktop_lib::auth::key_storage";
constexpr std::string_view KEY_LABEL = "Quillory credential storage key";

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Writes the key to the primary store and reads it back; only an exact
// read-back counts. The legacy file goes only after that.
std::expected<void, std::string> adopt(KeyStore &primary, const StorageKey &key, const fs::path &legacy, bool legacy_exists) {
    if (!primary.write(key)) return refuse(UNAVAILABLE_TEXT);
    auto back = primary.read();
    if (!back || !*back || **back != key) return refuse(UNAVAILABLE_TEXT);
    if (legacy_exists) remove_legacy_key_if_present(legacy);
    return {};
}

}  // namespace

std::expected<std::optional<StorageKey>, std::string> OsKeyStore::read() {
    auto secret = platform::secret::read(service_, KEY_ACCOUNT, stop_);
    if (!secret) return std::unexpected("Failed to read OS credential store entry: " + secret.error());
    if (!*secret) return std::optional<StorageKey>();
    auto key = decode_key(platform::util::trim(**secret));
    if (!key) return std::unexpected(key.error());
    return std::optional<StorageKey>(*key);
}

std::expected<void, std::string> OsKeyStore::write(const StorageKey &key) {
    auto written = platform::secret::write(service_, KEY_ACCOUNT, KEY_LABEL, encode_key(key), stop_);
    if (!written) return std::unexpected("Failed to write OS credential store entry: " + written.error());
    return {};
}

std::expected<StorageKey, std::string> decode_key(std::string_view text) {
    auto bytes = platform::util::base64url_decode_unpadded(text);
    if (!bytes) return std::unexpected(std::string("Failed to decode key: invalid URL-safe Base64 without padding"));
    if (bytes->size() != 32) return std::unexpected(std::string("Invalid key length"));
    StorageKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::string encode_key(const StorageKey &key) {
    return platform::util::base64url_encode(std::string_view(reinterpret_cast<const char *>(key.data()), key.size()));
}

std::string unavailable() { return std::string(UNAVAILABLE_TEXT); }

void remove_legacy_key_if_present(const fs::path &path) {
    if (::unlink(path.c_str()) == 0) {
        platform::log::info(LOG_TARGET, "Removed legacy Quillory auth key file after OS-store migration");
    } else if (errno != ENOENT) {
        platform::log::warn(LOG_TARGET, "Failed to remove legacy Quillory auth key file after OS-store migration: {}",
                            ::storage::io::SystemError::from_os(errno).text);
    }
}

std::expected<StorageKey, std::string> load_or_create_storage_key(const fs::path &folder,
                                                                  std::string_view configured_identifier,
                                                                  KeyStore &primary, KeyStore &canonical) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected("Failed to create app data dir: " + ::storage::io::SystemError::from_os(error.value()).text);
    if (::chmod(folder.c_str(), 0700) != 0)
        platform::log::warn(LOG_TARGET, "Failed to restrict auth key directory permissions: {}",
                            ::storage::io::SystemError::from_os(errno).text);
    const fs::path legacy = folder / std::string(LEGACY_KEY_FILE);
    const fs::path credentials = folder / std::string(storage::CREDENTIALS_FILE);

    if (!::storage::io::recover_legacy_backup(credentials)) return refuse(UNAVAILABLE_TEXT);
    // An empty file or one whose envelope is damaged cannot be opened by any
    // key; left in place it would refuse every start and every sign-in.
    (void)storage::set_aside_unreadable_file(credentials);
    const bool identifiers_differ = configured_identifier != storage::CANONICAL_IDENTIFIER;

    auto credentials_exist = ::storage::io::path_exists(credentials);
    if (!credentials_exist) return refuse(UNAVAILABLE_TEXT);
    auto stored = primary.read();
    if (!stored) return refuse(UNAVAILABLE_TEXT);
    auto legacy_exists = ::storage::io::path_exists(legacy);
    if (!legacy_exists) return refuse(UNAVAILABLE_TEXT);
    std::optional<StorageKey> legacy_key;
    if (*legacy_exists) {
        auto text = ::storage::io::read_file_capped(legacy, 4096);
        if (!text) return std::unexpected("Failed to read key file: " + text.error().text);
        auto key = decode_key(platform::util::trim(*text));
        if (!key) return std::unexpected(key.error());
        legacy_key = *key;
    }
    // A sign-out needs no key to remove the credentials file, so it may do
    // so while the store is asked above: a file gone by now needs no proof,
    // and the key goes on as it would have with no file at all.
    auto verify = [&](const StorageKey &key) -> std::expected<void, std::string> {
        auto verified = storage::verify_storage_key(credentials, key);
        if (verified) return verified;
        auto still_there = ::storage::io::path_exists(credentials);
        if (still_there && !*still_there) return {};
        return verified;
    };

    if (legacy_key) {
        if (*stored) {
            if (**stored != *legacy_key) return refuse(CONFLICT_TEXT);
            if (*credentials_exist)
                if (auto verified = verify(**stored); !verified) return std::unexpected(verified.error());
            remove_legacy_key_if_present(legacy);
            return **stored;
        }
        if (*credentials_exist)
            if (auto verified = verify(*legacy_key); !verified) return std::unexpected(verified.error());
        if (auto adopted = adopt(primary, *legacy_key, legacy, true); !adopted) return std::unexpected(adopted.error());
        return *legacy_key;
    }
    if (*stored) {
        if (*credentials_exist)
            if (auto verified = verify(**stored); !verified) return std::unexpected(verified.error());
        return **stored;
    }
    if (*credentials_exist) {
        if (!identifiers_differ) return refuse(MISSING_TEXT);
        auto found = canonical.read();
        if (!found) return refuse(UNAVAILABLE_TEXT);
        if (!*found) return refuse(MISSING_TEXT);
        if (auto verified = verify(**found); !verified) return std::unexpected(verified.error());
        if (auto adopted = adopt(primary, **found, legacy, false); !adopted) return std::unexpected(adopted.error());
        return **found;
    }
    StorageKey created{};
    platform::util::random_bytes(created);
    if (auto adopted = adopt(primary, created, legacy, false); !adopted) return std::unexpected(adopted.error());
    return created;
}

std::expected<StorageKey, std::string> load_or_create_storage_key(const fs::path &folder,
                                                                  std::string_view configured_identifier,
                                                                  std::stop_token stop) {
    OsKeyStore primary{std::string(configured_identifier), stop};
    OsKeyStore canonical{std::string(storage::CANONICAL_IDENTIFIER), stop};
    return load_or_create_storage_key(folder, configured_identifier, primary, canonical);
}

}  // namespace auth::key_storage
