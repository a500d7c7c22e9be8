/*
 * Draws random bytes and writes them as lower-case hexadecimal ids, or scales them to a fraction.
 */
#include "platform/crash/ids.h"

#include "platform/util/crypto.h"
#include "platform/util/uuid.h"

#include <array>
#include <cstdint>

namespace platform::crash {
namespace {

// Each byte gives two digits; `bytes` must not exceed the 16 the buffer holds.
std::string random_hex(std::size_t bytes) {
    std::array<std::uint8_t, 16> raw{};
    platform::util::random_bytes(std::span(raw.data(), bytes));
    return platform::util::hex_lower(std::span<const std::uint8_t>(raw.data(), bytes));
}

}  // namespace

// A version-4 UUID without hyphens, as the service writes event ids.
std::string new_event_id() { return platform::util::hex_lower(platform::util::Uuid::new_v4().bytes); }

std::string new_trace_id() { return random_hex(16); }
std::string new_span_id() { return random_hex(8); }

double random_unit() {
    std::array<std::uint8_t, 8> raw{};
    platform::util::random_bytes(raw);
    std::uint64_t bits = 0;
    for (auto b : raw) bits = (bits << 8) | b;
    // The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53.
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

}  // namespace platform::crash
