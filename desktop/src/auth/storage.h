// The encrypted credentials file: the signed-in session kept across
// restarts in "auth_credentials.enc" of the application's data folder,
// AES-256-GCM under the storage key that lives in the desktop's credential
// store (auth/key_storage.h).
//
// Every operation does blocking file work: callers run it on the blocking
// pool. Writes, including every read-modify-write, are serialised by the
// storage's own write lock. No failure here deletes, replaces or re-keys a
// file that a key could still open: only an empty file and a file whose
// outer envelope does not parse are set aside, and the user is then simply
// signed out.
#pragma once

#include "platform/json/record.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

struct StoredUserData {
    std::string id;
    std::string email;
    bool email_verified = false;
    std::vector<std::string> roles;
    bool operator==(const StoredUserData &) const = default;
};

inline auto json_schema(platform::json::Tag<StoredUserData>) {
    using namespace platform::json;
    return record<StoredUserData>("StoredUserData", field("id", &StoredUserData::id),
                                  field("email", &StoredUserData::email),
                                  field("email_verified", &StoredUserData::email_verified),
                                  field("roles", &StoredUserData::roles));
}

struct StoredCredentials {
    std::string access_token;
    std::string encrypted_refresh_token;
    std::string device_fingerprint;
    std::int64_t token_expiry_ms = 0;
    StoredUserData user;
    bool operator==(const StoredCredentials &) const = default;
};

inline auto json_schema(platform::json::Tag<StoredCredentials>) {
    using namespace platform::json;
    return record<StoredCredentials>("StoredCredentials", field("access_token", &StoredCredentials::access_token),
                                     field("encrypted_refresh_token", &StoredCredentials::encrypted_refresh_token),
                                     field("device_fingerprint", &StoredCredentials::device_fingerprint),
                                     field("token_expiry_ms", &StoredCredentials::token_expiry_ms),
                                     field("user", &StoredCredentials::user));
}

// A failure of the storage: one text, shown as "StorageError: " + text.
struct StorageError {
    std::string message;
    std::string to_string() const { return "StorageError: " + message; }
};

namespace storage {

using StorageKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view CANONICAL_IDENTIFIER = "com.tandrel.quillory";
inline constexpr std::string_view CREDENTIALS_FILE = "auth_credentials.enc";
inline constexpr std::string_view KEY_UNVERIFIED_TEXT =
    "SECURE_STORAGE_KEY_UNVERIFIED: The credential key could not be verified. Existing credentials and keys have "
    "been preserved.";
inline constexpr std::string_view UNDECRYPTABLE_TEXT =
    "SECURE_STORAGE_KEY_UNVERIFIED: Stored credentials could not be decrypted. Unlock the original OS credential "
    "store and retry; the file has been preserved.";
inline constexpr std::string_view CORRUPT_TEXT = "Stored credentials were corrupt. Please sign in again.";
inline constexpr std::string_view NOT_INITIALIZED_TEXT = "Storage not initialized";

// The largest credentials file written or read, far above any real session
// record. One limit for both roads, so every file written reads back.
inline constexpr std::uint64_t MAX_FILE_BYTES = 4u << 20;

// The size of the file `credentials` would be written as.
std::uint64_t file_size_of(const StoredCredentials &credentials);

// The application's local data folder: the user's data directory joined
// with the application identifier.
std::expected<std::filesystem::path, std::string> local_data_folder(std::string_view identifier);

// Whether the key decrypts the credentials file and its record parses;
// never changes the file.
std::expected<void, std::string> verify_storage_key(const std::filesystem::path &path, const StorageKey &key);

// Removes the credentials file at `path` and its "bak" sibling and flushes
// the folder, so that the removal outlasts a crash or a quit right after
// it. Removing needs no key: a sign-out before the store is open (its key
// still being loaded) removes the session all the same.
std::expected<void, StorageError> remove_credentials_file(const std::filesystem::path &path);

// What the set-aside step did with the credentials file.
enum class SetAside { Kept, Empty, Corrupt };
// Moves an empty (or white-space only) file to its name + ".empty" and a
// file whose outer envelope does not parse to its name + ".corrupt",
// logging each. A missing or unreadable file is kept.
SetAside set_aside_unreadable_file(const std::filesystem::path &path);

}  // namespace storage

class SecureStorage {
public:
    struct Sealed {
        std::string nonce;
        std::string ciphertext;
        std::string tag;
    };

    // Creates the folder with its parents; no key is installed yet.
    static std::expected<std::unique_ptr<SecureStorage>, StorageError> create(const std::filesystem::path &folder);

    const std::filesystem::path &path() const { return path_; }

    std::expected<void, StorageError> install_key(const storage::StorageKey &key);
    std::expected<void, StorageError> set_cipher_from_key();

    // None when no session is stored (or an empty file was set aside).
    std::expected<std::optional<StoredCredentials>, StorageError> get_credentials();
    std::expected<void, StorageError> store_credentials(const StoredCredentials &credentials);
    // Asked under the write lock, just before a write that a later sign-out
    // must win over; false leaves the file as it is.
    using WriteGate = std::function<bool()>;
    // Writes only while `still_wanted` holds; answers whether it wrote.
    std::expected<bool, StorageError> store_credentials_if(const WriteGate &still_wanted,
                                                           const StoredCredentials &credentials);
    // Reads, changes and writes under the write lock; writes nothing when no
    // record is stored.
    std::expected<void, StorageError> update_credentials_if_present(
        const std::function<void(StoredCredentials &)> &change);
    std::expected<void, StorageError> update_access_token(std::string access_token, std::int64_t expiry_ms);
    // The refresh credential is replaced only by a non-empty one.
    std::expected<void, StorageError> update_tokens(std::string access_token,
                                                    std::optional<std::string> refresh_token,
                                                    std::int64_t expiry_ms);
    std::expected<void, StorageError> clear_refresh_token();
    // Under the write lock: a valid fingerprint already stored wins over
    // `fingerprint`, so two first requests never send different ones.
    // Answers the fingerprint the file now holds.
    std::expected<std::string, StorageError> store_device_fingerprint(const std::string &fingerprint);
    // Removes the file and its "bak" sibling and flushes the folder, so that
    // the removal outlasts a crash or a quit right after it.
    std::expected<void, StorageError> clear_credentials();
    // What take_credentials_if did: whether it removed the file, and the
    // record the file held (none when there was none or it was unreadable).
    struct Taken {
        bool removed = false;
        std::optional<StoredCredentials> record;
    };
    // Under one hold of the write lock, while `still_wanted` holds: reads
    // the record, then removes it as clear_credentials does; an unreadable
    // file is removed all the same.
    std::expected<Taken, StorageError> take_credentials_if(const WriteGate &still_wanted);
    bool has_room_for_rotation();

    std::expected<Sealed, StorageError> encrypt(std::string_view plaintext);
    std::expected<std::string, StorageError> decrypt(std::string_view nonce, std::string_view ciphertext,
                                                     std::string_view tag);

private:
    explicit SecureStorage(std::filesystem::path path) : path_(std::move(path)) {}
    std::expected<void, StorageError> store_credentials_unlocked(const StoredCredentials &credentials);

    std::mutex cipher_mutex_;
    std::optional<storage::StorageKey> cipher_;  // under cipher_mutex_
    storage::StorageKey storage_key_{};
    std::mutex write_lock_;
    std::filesystem::path path_;
};

}  // namespace auth
