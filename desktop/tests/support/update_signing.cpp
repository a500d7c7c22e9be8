/*
 * Makes signed update manifests from a throwaway Ed25519 key. The key pair lives in an OpenSSL
 * handle that both the public key text and the signatures are drawn from, so a manifest verifies
 * only against the setting taken from the same key object. Building a manifest hashes the package,
 * signs a newline-separated message and puts the signature beside the same digest in JSON.
 */
#include "support/update_signing.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace test_support {
namespace {

std::string base64(const std::string &bytes) {
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 64 bytes need 88 + 1. The returned length leaves the NUL out, so the
    // resize drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                       reinterpret_cast<const unsigned char *>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string sha256_hex(const std::string &bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest.data());
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first, so byte 0x0a becomes "0a" and the result always has 64 characters.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace

struct SigningKey::Key {
    EVP_PKEY *pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey() : key_(std::make_unique<Key>()) {
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // Stops at the first step that fails; the context is freed on both paths, as a throw would
    // otherwise leak it.
    if (!context || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key_->pkey) != 1) {
        EVP_PKEY_CTX_free(context);
        throw std::runtime_error("could not make an Ed25519 key");
    }
    EVP_PKEY_CTX_free(context);
}

// Defined here because unique_ptr needs the complete Key to delete it, and the header only
// declares that type.
SigningKey::~SigningKey() = default;

std::string SigningKey::public_key_setting() const {
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char *>(raw.data()), &length) != 1)
        throw std::runtime_error("no raw public key");
    std::string id(8, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(id.data()), 8);
    // "Ed", 8 id bytes and 32 key bytes make 42, or 56 Base64 characters. The id is drawn anew on
    // each call, so two calls give different texts for the same key.
    const std::string file = "untrusted comment: minisign public key 0123456789ABCDEF\n" + base64("Ed" + id + raw) + "\n";
    return base64(file);
}

std::string SigningKey::sign(std::string_view message) const {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // The digest argument is null because Ed25519 hashes internally, and the message must go in
    // with one call.
    const bool ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                    EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length,
                                   reinterpret_cast<const unsigned char *>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) throw std::runtime_error("could not sign");
    return base64(signature);
}

std::string manifest(const SigningKey &key, const Release &release) {
    const std::uint64_t size = release.stated_size ? release.stated_size : release.package.size();
    const std::string digest = sha256_hex(release.package);
    // Only the signed message takes this version; the document keeps release.version. With
    // signed_version "4.1.0" and version "4.2.0" the two disagree, while a stated size goes into
    // both.
    const std::string version = release.signed_version.empty() ? release.version : release.signed_version;
    // The message the program checks, written out here on purpose: a change
    // on either side must show.
    const std::string message =
        "quillory-update-v1\n" + version + "\nlinux-x86_64\n" + std::to_string(size) + "\n" + digest;
    const nlohmann::json document{
        {"version", release.version},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"notes", "Faster start."},
        {"platforms",
         {{"linux-x86_64", {{"url", release.url}, {"size", size}, {"sha256", digest}, {"signature", key.sign(message)}}}}}};
    return document.dump();
}

}  // namespace test_support
