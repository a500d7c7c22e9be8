// The storage key of the credentials file and its home, the desktop's
// credential store (entry: service = application identifier, account
// "auth-storage-key", secret = the 32-byte key as 43 characters of URL-safe
// Base64 without padding).
//
// The set-up never deletes, replaces or re-keys stored credentials: a new
// key is made only when no key exists anywhere and no credentials file
// does; every doubt ends in a coded refusal with every file left as it was.
#pragma once

#include "auth/storage.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace auth::key_storage {

using storage::StorageKey;

inline constexpr std::string_view KEY_ACCOUNT = "auth-storage-key";
inline constexpr std::string_view LEGACY_KEY_FILE = "auth_storage.key";
inline constexpr std::string_view UNAVAILABLE_TEXT =
    "SECURE_STORAGE_UNAVAILABLE: Unlock your OS credential store and retry. Existing credentials have been "
    "preserved.";
inline constexpr std::string_view CONFLICT_TEXT =
    "SECURE_STORAGE_KEY_CONFLICT: Credential keys disagree. Existing files have been preserved.";
inline constexpr std::string_view MISSING_TEXT =
    "SECURE_STORAGE_KEY_MISSING: Restore access to the original OS credential store and retry. Existing "
    "credentials have been preserved.";

// One home of the key.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The key, none when the store holds no entry, or a failure text.
    virtual std::expected<std::optional<StorageKey>, std::string> read() = 0;
    virtual std::expected<void, std::string> write(const StorageKey &key) = 0;
};

// The key in the desktop's credential store under `service`. A stop request
// on `stop` ends a call the store does not answer, as a failure.
class OsKeyStore final : public KeyStore {
public:
    explicit OsKeyStore(std::string service, std::stop_token stop = {})
        : service_(std::move(service)), stop_(std::move(stop)) {}
    std::expected<std::optional<StorageKey>, std::string> read() override;
    std::expected<void, std::string> write(const StorageKey &key) override;
    const std::string &service() const { return service_; }

private:
    std::string service_;
    std::stop_token stop_;
};

// "Failed to decode key: " + error, or "Invalid key length".
std::expected<StorageKey, std::string> decode_key(std::string_view text);
std::string encode_key(const StorageKey &key);
std::string unavailable();
// Deletes the legacy key file; logs what happened and never fails.
void remove_legacy_key_if_present(const std::filesystem::path &path);

// Finds, migrates or creates the key for the credentials file in `folder`.
// `primary` is the store under the configured identifier, `canonical` the
// one under "com.tandrel.quillory" (read only when the two differ).
std::expected<StorageKey, std::string> load_or_create_storage_key(const std::filesystem::path &folder,
                                                                  std::string_view configured_identifier,
                                                                  KeyStore &primary, KeyStore &canonical);
// The same over the desktop's credential store; a stop request on `stop`
// ends it with the SECURE_STORAGE_UNAVAILABLE text instead of letting it
// wait on a store that does not answer.
std::expected<StorageKey, std::string> load_or_create_storage_key(const std::filesystem::path &folder,
                                                                  std::string_view configured_identifier,
                                                                  std::stop_token stop = {});

}  // namespace auth::key_storage
