// Update signing for tests: an Ed25519 key pair made at run time (never
// committed; the program's own key has no private half here), its public
// half in the form the build setting takes, and manifests signed with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace test_support {

class SigningKey {
public:
    SigningKey();  // a fresh key pair
    ~SigningKey();
    SigningKey(const SigningKey &) = delete;
    SigningKey &operator=(const SigningKey &) = delete;

    // A minisign public-key file as one Base64 text, as the build setting.
    std::string public_key_setting() const;
    // Base64 of the 64-byte Ed25519 signature of `message`.
    std::string sign(std::string_view message) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

struct Release {
    std::string version = "4.2.0";
    std::string url;      // where the package is offered
    std::string package;  // its bytes
    // Signed over these instead of the package's own when set: a signature
    // made for something else.
    std::string signed_version;
    std::uint64_t stated_size = 0;  // 0: the package's size
};

// The manifest text offering `release` for linux-x86_64, signed with `key`.
std::string manifest(const SigningKey &key, const Release &release);

}  // namespace test_support
