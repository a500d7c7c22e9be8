#include "platform/crash/ids.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>

namespace platform::crash {
namespace {

// The one source of randomness of the client. OpenSSL's generator is seeded
// from the kernel; should it ever refuse, a report id is not worth a crash,
// so the standard device takes over.
void random_bytes(unsigned char *out, std::size_t count) {
    if (RAND_bytes(out, static_cast<int>(count)) == 1) return;
    std::random_device device;
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(device());
}

std::string random_hex(std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::array<unsigned char, 16> raw{};
    random_bytes(raw.data(), bytes);
    std::string text;
    text.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        text.push_back(digits[raw[i] >> 4]);
        text.push_back(digits[raw[i] & 0x0f]);
    }
    return text;
}

}  // namespace

std::string new_event_id() {
    // A version-4 UUID without hyphens, as the service writes event ids.
    std::array<unsigned char, 16> raw{};
    random_bytes(raw.data(), raw.size());
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : raw) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

std::string new_trace_id() { return random_hex(16); }
std::string new_span_id() { return random_hex(8); }

double random_unit() {
    std::uint64_t bits = 0;
    random_bytes(reinterpret_cast<unsigned char *>(&bits), sizeof bits);
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

}  // namespace platform::crash
