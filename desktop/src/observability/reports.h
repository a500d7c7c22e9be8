// The reporting functions every subsystem uses to talk to crash reporting:
// breadcrumbs for steps and soft failures, message events for failures, and
// the per-key throttle that lets a repeating failure through once every
// 600 s. They neither filter nor redact: what they hand over still passes the
// privacy filter before it leaves the process. None of them fails or blocks
// on the network, and all may be called before crash reporting is started
// (then the client drops what they make; the throttle still counts).
#pragma once

#include "platform/crash/client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace observability {

using Json = nlohmann::json;
// Data and extras: (key, JSON value) pairs; tags: (key, text) pairs. A later
// pair with the key of an earlier one replaces it.
using DataPairs = std::vector<std::pair<std::string, Json>>;
using TagPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view PLATFORM_OS = "linux";
inline constexpr std::string_view PLATFORM_ARCH = "x86_64";
std::string_view app_version();  // "4.1.21"

inline constexpr std::chrono::seconds THROTTLE_WINDOW{600};
inline constexpr std::size_t THROTTLE_PRUNE_THRESHOLD = 64;
inline constexpr std::chrono::seconds THROTTLE_PRUNE_AGE{2400};

// One "info" breadcrumb of type "default".
void breadcrumb(std::string_view category, std::string_view message, const DataPairs &data = {});

// One "error" message event tagged "error.category" = category.
void capture_err(std::string_view message, std::string_view category, const DataPairs &extras = {});

// One "warning" event whose message is the failure kind; never throttled.
void capture_ux_failure(std::string_view kind, std::string_view category, const DataPairs &extras = {});

// The same through the throttle of key "ux|" + kind; suppressed reports leave
// a "<kind> (rate-limited)" breadcrumb instead.
void capture_ux_failure_throttled_with_tags(std::string_view kind, std::string_view category, const TagPairs &tags,
                                            const DataPairs &extras);

// True when a report under `key` may be sent now (and records the time);
// false within 600 s of the last report let through under that key.
bool should_emit_throttled_event(std::string_view key);

// Sets "platform.os", "platform.arch" and "app.version" on a scope.
void stamp_platform_extras(platform::crash::Scope &scope);

// One "warning" breadcrumb about a failed microphone enumeration.
void record_mic_enumeration_failure(std::string_view failure_mode, std::size_t enumerated,
                                    std::size_t probe_no_config, std::size_t probe_error);

namespace detail {
// A breadcrumb stamped with the client's wall clock, added to the current scope.
void add_breadcrumb(std::string type, std::string category, std::optional<std::string> message,
                    platform::crash::Level level, Json data);
// Inserts pairs in order, a later key replacing an earlier one.
void insert_pairs(Json &object, const DataPairs &pairs);
// Captures one message event from a temporary copy of the current scope:
// the platform extras first, then `configure`.
void capture_in_temporary_scope(std::string_view message, platform::crash::Level level,
                                const std::function<void(platform::crash::Scope &)> &configure);
// Forgets every throttle entry (tests; a poisoned table stays poisoned), or
// poisons the table's lock, as a report that died holding it would.
void reset_throttle();
void poison_throttle();
}  // namespace detail

}  // namespace observability
