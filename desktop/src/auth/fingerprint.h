// The device fingerprint: made once from the machine's identity and a
// random salt, kept in the credentials record and reused from then on.
#pragma once

#include "auth/storage.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace auth::fingerprint {

// 64 hexadecimal digits, either case.
bool is_valid_fingerprint(std::string_view text);

// SHA-256 of machine identity + ":" + a fresh random salt, as 64 lower-case
// hex digits. The identity is the trimmed text of the first readable file
// of "/etc/machine-id" and "/var/lib/dbus/machine-id", else "unknown".
std::string generate_device_fingerprint();
// The same, reading the identity from `sources` in order (tests).
std::string generate_device_fingerprint(const std::vector<std::filesystem::path> &sources);

// The stored fingerprint when it is valid; otherwise a new one, stored. A
// failed read counts as no fingerprint; a failed write answers
// "StorageError: " + its text.
std::expected<std::string, std::string> get_or_create_device_fingerprint(SecureStorage &storage);

}  // namespace auth::fingerprint
