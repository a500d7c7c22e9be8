/*
 * Turns calls from the rest of the program into breadcrumbs and message events for the crash
 * client. Events go through capture_in_temporary_scope, which stamps the platform extras and then
 * lets the caller's lambda add tags, level and extras before the message is captured. Breadcrumbs
 * go through detail::add_breadcrumb, which does nothing while the client is disabled. The only
 * state kept here is the throttle table, shared by all threads behind one lock and consulted by
 * should_emit_throttled_event.
 */
#include "observability/reports.h"

#include "observability/clock.h"
#include "platform/runtime/sync.h"

#include "version.h"

#include <fmt/format.h>

#include <stdexcept>
#include <unordered_map>

namespace observability {

namespace crash = platform::crash;

namespace {

// THROTTLED_EVENT_LAST_EMIT: report key -> the monotonic instant of the last
// report let through. In memory only, so every start begins empty.
using ThrottleTable = std::unordered_map<std::string, MonotonicTime>;

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together. The table is reached only through the lock.
platform::runtime::PoisonableMutex<ThrottleTable> &THROTTLED_EVENT_LAST_EMIT() {
    static platform::runtime::PoisonableMutex<ThrottleTable> table;
    return table;
}

}  // namespace

std::string_view app_version() { return QUILLORY_VERSION; }

namespace detail {

void add_breadcrumb(std::string type, std::string category, std::optional<std::string> message, crash::Level level,
                    Json data) {
    // Checked before the crumb is built, so a disabled client costs no timestamp. Callers have
    // already built their data by then.
    if (!crash::is_enabled()) return;
    crash::Breadcrumb crumb;
    crumb.timestamp = crash::now();
    crumb.type = std::move(type);
    crumb.category = std::move(category);
    crumb.message = std::move(message);
    crumb.level = level;
    crumb.data = std::move(data);
    crash::add_breadcrumb(std::move(crumb));
}

void insert_pairs(Json &object, const DataPairs &pairs) {
    for (const auto &[key, value] : pairs) object[key] = value;
}

// The extras and tags live on the temporary scope, so they do not leak into later events. Because
// configure runs after the stamping, a caller's extra named "app.version" takes the place of the
// stamped one.
void capture_in_temporary_scope(std::string_view message, crash::Level level,
                                const std::function<void(crash::Scope &)> &configure) {
    crash::with_scope(
        [&](crash::Scope &scope) {
            stamp_platform_extras(scope);
            configure(scope);
        },
        [&] { crash::capture_message(message, level); });
}

void reset_throttle() { THROTTLED_EVENT_LAST_EMIT().lock()->clear(); }

// The exception leaves the block while the guard is still held, and destroying the guard during
// unwinding is what marks the lock poisoned. The catch then ends the exception here, so the caller
// sees nothing.
void poison_throttle() {
    try {
        auto held = THROTTLED_EVENT_LAST_EMIT().lock();
        throw std::runtime_error("holder died");
    } catch (const std::runtime_error &) {
    }
}

}  // namespace detail

void stamp_platform_extras(crash::Scope &scope) {
    scope.set_extra("platform.os", std::string(PLATFORM_OS));
    scope.set_extra("platform.arch", std::string(PLATFORM_ARCH));
    scope.set_extra("app.version", std::string(app_version()));
}

void breadcrumb(std::string_view category, std::string_view message, const DataPairs &data) {
    Json map = Json::object();
    detail::insert_pairs(map, data);
    detail::add_breadcrumb("default", std::string(category), std::string(message), crash::Level::info, std::move(map));
}

void capture_err(std::string_view message, std::string_view category, const DataPairs &extras) {
    detail::capture_in_temporary_scope(message, crash::Level::error, [&](crash::Scope &scope) {
        scope.set_tag("error.category", std::string(category));
        scope.set_level(crash::Level::error);
        for (const auto &[key, value] : extras) scope.set_extra(key, value);
    });
}

void capture_ux_failure(std::string_view kind, std::string_view category, const DataPairs &extras) {
    detail::capture_in_temporary_scope(kind, crash::Level::warning, [&](crash::Scope &scope) {
        scope.set_tag("error.category", std::string(category));
        scope.set_tag("ux.failure_kind", std::string(kind));
        scope.set_level(crash::Level::warning);
        for (const auto &[key, value] : extras) scope.set_extra(key, value);
    });
}

void capture_ux_failure_throttled_with_tags(std::string_view kind, std::string_view category, const TagPairs &tags,
                                            const DataPairs &extras) {
    // The key is built from the kind alone. Two failures of the same kind share one window even
    // when their category or tags differ, and the second becomes a breadcrumb. The prefix keeps
    // these keys apart from others in the same table.
    if (should_emit_throttled_event(std::string("ux|").append(kind))) {
        detail::capture_in_temporary_scope(kind, crash::Level::warning, [&](crash::Scope &scope) {
            scope.set_tag("error.category", std::string(category));
            scope.set_tag("ux.failure_kind", std::string(kind));
            for (const auto &[key, value] : tags) scope.set_tag(key, value);
            scope.set_level(crash::Level::warning);
            for (const auto &[key, value] : extras) scope.set_extra(key, value);
        });
        return;
    }
    // Later writes win: a tag may replace the two standard members, and an extra may replace a tag
    // of the same name. The category travels in the data because the breadcrumb's own category is
    // "ux".
    Json data = Json::object();
    data["ux.failure_kind"] = std::string(kind);
    data["error.category"] = std::string(category);
    for (const auto &[key, value] : tags) data[key] = value;
    detail::insert_pairs(data, extras);
    detail::add_breadcrumb("default", "ux", std::string(kind) + " (rate-limited)", crash::Level::warning,
                           std::move(data));
}

// Tests and records under one lock, so two threads reporting the same key at once cannot both get
// through. A refused call leaves the stored time alone, so the window runs from the last report
// let through: after one at 1000 s, a call at 1599 s is refused and one at 1600 s passes, however
// many came between.
bool should_emit_throttled_event(std::string_view key) {
    const MonotonicTime now = monotonic_now();
    auto table = THROTTLED_EVENT_LAST_EMIT().lock();
    // A report that died holding the lock may have left the table half
    // changed: let everything through rather than trust it.
    if (table.poisoned()) return true;
    const std::string owned(key);
    if (auto it = table->find(owned); it != table->end()) {
        // The clock is read before the lock is taken, so another thread may have stored a later
        // instant meanwhile. That counts as inside the window.
        if (now < it->second || now - it->second < THROTTLE_WINDOW) return false;
    }
    // Pruning starts at 65 entries and removes only those at least 2400 s old. That is longer than
    // the 600 s window, so no entry that could still suppress a report is lost. With many recent
    // keys the table can grow past the threshold.
    if (table->size() > THROTTLE_PRUNE_THRESHOLD) {
        std::erase_if(*table, [&](const auto &entry) {
            return now >= entry.second && now - entry.second >= THROTTLE_PRUNE_AGE;
        });
    }
    (*table)[owned] = now;
    return true;
}

void record_mic_enumeration_failure(std::string_view failure_mode, std::size_t enumerated,
                                    std::size_t probe_no_config, std::size_t probe_error) {
    std::string message =
        fmt::format("mic.enumeration_failed ({}) \u2014 enumerated={}, probe_no_config={}, probe_error={}",
                    failure_mode, enumerated, probe_no_config, probe_error);
    Json data = Json::object();
    data["failure_mode"] = std::string(failure_mode);
    data["enumerated"] = static_cast<std::uint64_t>(enumerated);
    data["probe_no_config"] = static_cast<std::uint64_t>(probe_no_config);
    data["probe_error"] = static_cast<std::uint64_t>(probe_error);
    // Breadcrumbs do not pass through stamp_platform_extras, so the platform is added by hand.
    data["platform.os"] = std::string(PLATFORM_OS);
    data["platform.arch"] = std::string(PLATFORM_ARCH);
    detail::add_breadcrumb("default", "audio", std::move(message), crash::Level::warning, std::move(data));
}

}  // namespace observability
