#include "auth/storage.h"

#include "auth/fingerprint.h"

#include "platform/log/log.h"
#include "platform/util/crypto.h"
#include "platform/util/text.h"
#include "platform/util/xdg.h"
#include "storage/io.h"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace auth {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = "quillory_desktop_lib::auth::storage";
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;

// The outer envelope of the file.
struct EncryptedStorage {
    std::string iv;
    std::string data;
    std::string tag;
};

inline auto json_schema(platform::json::Tag<EncryptedStorage>) {
    using namespace platform::json;
    return record<EncryptedStorage>("EncryptedStorage", field("iv", &EncryptedStorage::iv),
                                    field("data", &EncryptedStorage::data), field("tag", &EncryptedStorage::tag));
}

std::string io_text(int error) { return ::storage::io::SystemError::from_os(error).text; }

bool blank(std::string_view text) { return platform::util::trim(text).empty(); }

std::expected<std::string, std::string> decode64(std::string_view text) {
    auto bytes = platform::util::base64url_decode_unpadded(text);
    if (!bytes) return std::unexpected(std::string("invalid URL-safe Base64 without padding"));
    return *bytes;
}

struct CipherContext {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

std::expected<std::string, std::string> gcm_decrypt(const storage::StorageKey &key, std::string_view nonce,
                                                    std::string_view ciphertext, std::string_view tag) {
    CipherContext c;
    if (!c.ctx) return std::unexpected(std::string("cipher unavailable"));
    std::string plain(ciphertext.size(), '\0');
    int length = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(ciphertext.data());
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), reinterpret_cast<const unsigned char *>(nonce.data())) != 1 ||
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char *>(plain.data()), &length, in,
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<char *>(tag.data())) != 1)
        return std::unexpected(std::string("aead::Error"));
    int final_length = 0;
    if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char *>(plain.data()) + length, &final_length) != 1)
        return std::unexpected(std::string("aead::Error"));
    plain.resize(static_cast<std::size_t>(length + final_length));
    return plain;
}

// Steps 2 to 5 of decoding the file's text with a key; the first failure
// ends it. Used by the key verification, which answers one text for all.
std::expected<StoredCredentials, std::string> decode_with_key(std::string_view text, const storage::StorageKey &key) {
    auto envelope = platform::json::from_text<EncryptedStorage>(text);
    if (!envelope) return std::unexpected(envelope.error());
    auto nonce = decode64(envelope->iv);
    auto data = decode64(envelope->data);
    auto tag = decode64(envelope->tag);
    if (!nonce || !data || !tag || nonce->size() != NONCE_BYTES || tag->size() != TAG_BYTES)
        return std::unexpected(std::string("bad envelope values"));
    auto plain = gcm_decrypt(key, *nonce, *data, *tag);
    if (!plain) return std::unexpected(plain.error());
    if (!platform::util::is_valid_utf8(*plain)) return std::unexpected(std::string("invalid UTF-8"));
    return platform::json::from_text<StoredCredentials>(*plain);
}

std::expected<std::string, std::string> read_text(const fs::path &path) {
    auto bytes = ::storage::io::read_file_capped(path, storage::MAX_FILE_BYTES);
    if (!bytes) return std::unexpected(bytes.error().text);
    if (!platform::util::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return *bytes;
}

fs::path sibling_with_suffix(const fs::path &path, std::string_view suffix) {
    std::string name = path.filename().string();
    if (!platform::util::is_valid_utf8(name)) name = std::string(storage::CREDENTIALS_FILE);
    return path.parent_path() / (name + std::string(suffix));
}

}  // namespace

// ---------------------------------------------------------------------------

namespace storage {

std::expected<fs::path, std::string> local_data_folder(std::string_view identifier) {
    auto data = platform::util::xdg::data_dir();
    if (!data) return std::unexpected(std::string("Failed to get app data dir: no data directory"));
    return *data / std::string(identifier);
}

std::uint64_t file_size_of(const StoredCredentials &credentials) {
    // The envelope's layout is fixed; only the ciphertext's Base64 grows,
    // and the ciphertext is as long as the plaintext.
    static const std::uint64_t frame = platform::json::to_pretty_text(EncryptedStorage{}).size();
    const std::uint64_t plain = platform::json::to_text(credentials).size();
    const std::uint64_t data = (plain * 4 + 2) / 3;  // Base64 without padding
    return frame + 16 + data + 22;
}

std::expected<void, std::string> verify_storage_key(const fs::path &path, const StorageKey &key) {
    auto text = read_text(path);
    if (!text || !decode_with_key(*text, key)) return std::unexpected(std::string(KEY_UNVERIFIED_TEXT));
    return {};
}

std::expected<void, StorageError> remove_credentials_file(const fs::path &path) {
    if (auto recovered = ::storage::io::recover_legacy_backup(path); !recovered)
        return std::unexpected(StorageError{recovered.error().text});
    const fs::path backup = ::storage::io::backup_sibling(path);
    auto backup_exists = ::storage::io::path_exists(backup);
    if (!backup_exists) return std::unexpected(StorageError{backup_exists.error().text});
    if (*backup_exists && ::unlink(backup.c_str()) != 0) return std::unexpected(StorageError{io_text(errno)});
    struct stat status {};
    const bool present = ::stat(path.c_str(), &status) == 0;
    if (present && ::unlink(path.c_str()) != 0) return std::unexpected(StorageError{io_text(errno)});
    if (!present && !*backup_exists) return {};
    if (auto synced = ::storage::io::sync_directory(path.parent_path()); !synced)
        return std::unexpected(StorageError{synced.error().text});
    return {};
}

SetAside set_aside_unreadable_file(const fs::path &path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return SetAside::Kept;
    auto text = read_text(path);
    if (!text) return SetAside::Kept;
    if (blank(*text)) {
        platform::log::info(LOG_TARGET, "Stored credentials file is empty; treating as no session");
        std::error_code ignored;
        fs::rename(path, sibling_with_suffix(path, ".empty"), ignored);
        return SetAside::Empty;
    }
    auto envelope = platform::json::from_text<EncryptedStorage>(*text);
    if (envelope) return SetAside::Kept;
    platform::log::warn(LOG_TARGET, "Stored credentials are corrupt ({}); quarantining", envelope.error());
    std::error_code ignored;
    fs::rename(path, sibling_with_suffix(path, ".corrupt"), ignored);
    return SetAside::Corrupt;
}

}  // namespace storage

// ---------------------------------------------------------------------------

std::expected<std::unique_ptr<SecureStorage>, StorageError> SecureStorage::create(const fs::path &folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(StorageError{io_text(error.value())});
    return std::unique_ptr<SecureStorage>(new SecureStorage(folder / std::string(storage::CREDENTIALS_FILE)));
}

std::expected<void, StorageError> SecureStorage::install_key(const storage::StorageKey &key) {
    storage_key_ = key;
    return set_cipher_from_key();
}

std::expected<void, StorageError> SecureStorage::set_cipher_from_key() {
    std::lock_guard lock(cipher_mutex_);
    cipher_ = storage_key_;
    return {};
}

std::expected<SecureStorage::Sealed, StorageError> SecureStorage::encrypt(std::string_view plaintext) {
    std::lock_guard lock(cipher_mutex_);
    if (!cipher_) return std::unexpected(StorageError{std::string(storage::NOT_INITIALIZED_TEXT)});
    Sealed sealed;
    sealed.nonce.resize(NONCE_BYTES);
    platform::util::random_bytes(
        std::span(reinterpret_cast<std::uint8_t *>(sealed.nonce.data()), sealed.nonce.size()));
    CipherContext c;
    sealed.ciphertext.resize(plaintext.size());
    sealed.tag.resize(TAG_BYTES);
    int length = 0, final_length = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, cipher_->data(),
                           reinterpret_cast<const unsigned char *>(sealed.nonce.data())) != 1 ||
        EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char *>(sealed.ciphertext.data()), &length,
                          reinterpret_cast<const unsigned char *>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char *>(sealed.ciphertext.data()) + length,
                            &final_length) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), sealed.tag.data()) != 1)
        return std::unexpected(StorageError{"Encryption failed: aead::Error"});
    return sealed;
}

std::expected<std::string, StorageError> SecureStorage::decrypt(std::string_view nonce, std::string_view ciphertext,
                                                                std::string_view tag) {
    if (nonce.size() != NONCE_BYTES)
        return std::unexpected(StorageError{"Credential IV length invalid (" + std::to_string(nonce.size()) +
                                            " bytes, expected 12) — file corrupt"});
    std::lock_guard lock(cipher_mutex_);
    if (!cipher_) return std::unexpected(StorageError{std::string(storage::NOT_INITIALIZED_TEXT)});
    // A shortened tag would weaken the authentication: only a whole one counts.
    if (tag.size() != TAG_BYTES) return std::unexpected(StorageError{"Decryption failed: aead::Error"});
    auto plain = gcm_decrypt(*cipher_, nonce, ciphertext, tag);
    if (!plain) return std::unexpected(StorageError{"Decryption failed: " + plain.error()});
    return *plain;
}

std::expected<std::optional<StoredCredentials>, StorageError> SecureStorage::get_credentials() {
    if (auto recovered = ::storage::io::recover_legacy_backup(path_); !recovered)
        return std::unexpected(StorageError{recovered.error().text});
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0) return std::optional<StoredCredentials>();
    auto text = read_text(path_);
    if (!text) return std::unexpected(StorageError{text.error()});
    if (blank(*text)) {
        platform::log::info(LOG_TARGET, "Stored credentials file is empty; treating as no session");
        std::error_code ignored;
        fs::rename(path_, sibling_with_suffix(path_, ".empty"), ignored);
        return std::optional<StoredCredentials>();
    }
    auto envelope = platform::json::from_text<EncryptedStorage>(*text);
    if (!envelope) {
        platform::log::warn(LOG_TARGET, "Stored credentials are corrupt ({}); quarantining", envelope.error());
        std::error_code ignored;
        fs::rename(path_, sibling_with_suffix(path_, ".corrupt"), ignored);
        return std::unexpected(StorageError{std::string(storage::CORRUPT_TEXT)});
    }
    auto nonce = decode64(envelope->iv);
    if (!nonce) return std::unexpected(StorageError{"Failed to decode IV: " + nonce.error()});
    auto data = decode64(envelope->data);
    if (!data) return std::unexpected(StorageError{"Failed to decode data: " + data.error()});
    auto tag = decode64(envelope->tag);
    if (!tag) return std::unexpected(StorageError{"Failed to decode tag: " + tag.error()});
    auto plain = decrypt(*nonce, *data, *tag);
    if (!plain) {
        platform::log::warn(LOG_TARGET, "Credential decryption failed (likely key change): {}", plain.error().to_string());
        return std::unexpected(StorageError{std::string(storage::UNDECRYPTABLE_TEXT)});
    }
    if (!platform::util::is_valid_utf8(*plain))
        return std::unexpected(StorageError{"Invalid UTF-8: invalid utf-8 sequence"});
    auto record = platform::json::from_text<StoredCredentials>(*plain);
    if (!record) return std::unexpected(StorageError{"Failed to parse credentials: " + record.error()});
    return std::optional<StoredCredentials>(std::move(*record));
}

std::expected<void, StorageError> SecureStorage::store_credentials_unlocked(const StoredCredentials &credentials) {
    const std::string plain = platform::json::to_text(credentials);
    auto sealed = encrypt(plain);
    if (!sealed) return std::unexpected(sealed.error());
    const EncryptedStorage envelope{platform::util::base64url_encode(sealed->nonce),
                                    platform::util::base64url_encode(sealed->ciphertext),
                                    platform::util::base64url_encode(sealed->tag)};
    const std::string bytes = platform::json::to_pretty_text(envelope);
    // What the reader would refuse must never replace what it can read.
    if (bytes.size() > storage::MAX_FILE_BYTES)
        return std::unexpected(StorageError{"Credentials too large to store (" + std::to_string(bytes.size()) +
                                            " bytes; the limit is " + std::to_string(storage::MAX_FILE_BYTES) + ")"});
    if (auto written = ::storage::io::write_atomic(path_, bytes, true); !written)
        return std::unexpected(StorageError{written.error()});
    return {};
}

std::expected<void, StorageError> SecureStorage::store_credentials(const StoredCredentials &credentials) {
    std::lock_guard lock(write_lock_);
    return store_credentials_unlocked(credentials);
}

std::expected<bool, StorageError> SecureStorage::store_credentials_if(const WriteGate &still_wanted,
                                                                      const StoredCredentials &credentials) {
    std::lock_guard lock(write_lock_);
    if (!still_wanted()) return false;
    if (auto stored = store_credentials_unlocked(credentials); !stored) return std::unexpected(stored.error());
    return true;
}

std::expected<void, StorageError> SecureStorage::update_credentials_if_present(
    const std::function<void(StoredCredentials &)> &change) {
    std::lock_guard lock(write_lock_);
    auto stored = get_credentials();
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return {};
    change(**stored);
    return store_credentials_unlocked(**stored);
}

std::expected<void, StorageError> SecureStorage::update_access_token(std::string access_token, std::int64_t expiry_ms) {
    return update_credentials_if_present([&](StoredCredentials &c) {
        c.access_token = access_token;
        c.token_expiry_ms = expiry_ms;
    });
}

std::expected<void, StorageError> SecureStorage::update_tokens(std::string access_token,
                                                               std::optional<std::string> refresh_token,
                                                               std::int64_t expiry_ms) {
    return update_credentials_if_present([&](StoredCredentials &c) {
        c.access_token = access_token;
        c.token_expiry_ms = expiry_ms;
        if (refresh_token && !refresh_token->empty()) c.encrypted_refresh_token = *refresh_token;
    });
}

std::expected<void, StorageError> SecureStorage::clear_refresh_token() {
    return update_credentials_if_present([](StoredCredentials &c) {
        c.encrypted_refresh_token.clear();
        c.token_expiry_ms = 0;
    });
}

std::expected<std::string, StorageError> SecureStorage::store_device_fingerprint(const std::string &fingerprint) {
    std::lock_guard lock(write_lock_);
    auto stored = get_credentials();
    if (!stored) return std::unexpected(stored.error());
    StoredCredentials record = stored->value_or(StoredCredentials{});
    if (stored->has_value() && fingerprint::is_valid_fingerprint(record.device_fingerprint)) return record.device_fingerprint;
    record.device_fingerprint = fingerprint;
    if (auto written = store_credentials_unlocked(record); !written) return std::unexpected(written.error());
    return fingerprint;
}

std::expected<void, StorageError> SecureStorage::clear_credentials() {
    std::lock_guard lock(write_lock_);
    return storage::remove_credentials_file(path_);
}

std::expected<SecureStorage::Taken, StorageError> SecureStorage::take_credentials_if(const WriteGate &still_wanted) {
    std::lock_guard lock(write_lock_);
    Taken taken;
    if (!still_wanted()) return taken;
    if (auto stored = get_credentials(); stored && *stored) taken.record = std::move(**stored);
    if (auto cleared = storage::remove_credentials_file(path_); !cleared) return std::unexpected(cleared.error());
    taken.removed = true;
    return taken;
}

bool SecureStorage::has_room_for_rotation() {
    const fs::path folder = path_.parent_path();
    if (folder.empty()) return true;
    return ::storage::io::has_room_for_small_write(folder, 65'536, ::storage::io::StorageCategory::Credentials);
}

}  // namespace auth
