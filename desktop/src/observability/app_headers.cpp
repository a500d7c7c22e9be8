/*
 * Builds the headers that identify this program to the API service and reads the update signals
 * out of replies. A reply may announce a minimum version, kept behind a mutex, and may demand an
 * update, kept in an atomic flag that is only ever set here. The two signals are independent, so
 * one reply can carry either or both.
 */
#include "observability/app_headers.h"

#include "observability/observability_internal.h"
#include "platform/log/log.h"
#include "platform/runtime/sync.h"
#include "observability/reports.h"
#include "observability/text.h"

#include <stdexcept>

namespace observability {

std::atomic<bool> APP_UPDATE_REQUIRED{false};

namespace {

using detail::TARGET;

// APP_MIN_VERSION: the last announced minimum version. Once poisoned it is
// neither read nor changed again.
platform::runtime::PoisonableMutex<std::optional<std::string>> &APP_MIN_VERSION() {
    static platform::runtime::PoisonableMutex<std::optional<std::string>> slot;
    return slot;
}

// Visible ASCII and tab: what a header value may hold to be read at all.
bool is_visible_header_text(std::string_view value) {
    // Empty text passes, so callers that need content check for it separately.
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

}  // namespace

// The returned view points into the given headers and is valid only as long as they are unchanged.
std::optional<std::string_view> find_header(const HeaderMap &headers, std::string_view name) {
    const std::string wanted = ascii_lower(name);
    for (const auto &[key, value] : headers)
        if (ascii_lower(key) == wanted) return std::string_view(value);
    return std::nullopt;
}

HeaderMap default_app_headers() {
    HeaderMap headers;
    headers.emplace_back("x-app-version", std::string(app_version()));
    headers.emplace_back("x-app-name", "quillory");
    const std::string platform = std::string(PLATFORM_OS) + "-" + std::string(PLATFORM_ARCH);
    if (is_visible_header_text(platform))
        headers.emplace_back("x-app-platform", platform);
    return headers;
}

bool inspect_response_for_app_update(const HeaderMap &headers) {
    if (auto min_version = find_header(headers, "x-app-min-version"); min_version && is_visible_header_text(*min_version)) {
        const std::string_view trimmed = platform::util::trim(*min_version, " \t");
        auto stored = APP_MIN_VERSION().lock();
        // An empty slot differs from any text, so the first announcement is stored even if it is
        // blank after trimming.
        if (!stored.poisoned() && *stored != trimmed) *stored = std::string(trimmed);
    }
    const auto required = find_header(headers, "x-app-update-required");
    // Not trimmed, unlike the version: "TRUE" counts, " true" does not.
    if (!required || required->empty() || !is_visible_header_text(*required) || ascii_lower(*required) != "true")
        return false;
    // Each demanding reply returns true, but only the first one logs the warning.
    const bool was_set = APP_UPDATE_REQUIRED.exchange(true);
    if (!was_set && platform::log::enabled(platform::log::Level::warn, TARGET))
        platform::log::warn(TARGET, "Server flagged this build (v{}) as stale; UI will show update-required modal",
                            app_version());
    return true;
}

std::optional<std::string> min_app_version() {
    auto stored = APP_MIN_VERSION().lock();
    if (stored.poisoned()) return std::nullopt;
    return *stored;
}

namespace detail {
void poison_min_app_version() {
    try {
        // The exception leaves while the guard is held, and unwinding through it is what poisons
        // the mutex.
        auto held = APP_MIN_VERSION().lock();
        throw std::runtime_error("holder died");
    } catch (const std::runtime_error &) {
    }
}
}  // namespace detail

}  // namespace observability
