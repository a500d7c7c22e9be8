#include "observability/app_headers.h"

#include "observability/detail/runtime.h"
#include "observability/reports.h"
#include "observability/text.h"

#include <mutex>

namespace observability {

std::atomic<bool> APP_UPDATE_REQUIRED{false};

namespace {

constexpr std::string_view LOG_TARGET = "quillory_desktop_lib::observability";

// APP_MIN_VERSION: the last announced minimum version.
struct MinVersion {
    std::mutex mutex;
    bool poisoned = false;
    std::optional<std::string> value;
};

MinVersion &APP_MIN_VERSION() {
    static MinVersion slot;
    return slot;
}

// Visible ASCII and tab: what a header value may hold to be read at all.
bool is_visible_header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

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
    if (!platform.empty() && is_visible_header_text(platform) && platform.find('\t') == std::string::npos)
        headers.emplace_back("x-app-platform", platform);
    return headers;
}

bool inspect_response_for_app_update(const HeaderMap &headers) {
    if (auto min_version = find_header(headers, "x-app-min-version"); min_version && is_visible_header_text(*min_version)) {
        const std::string_view trimmed = trim(*min_version);
        auto &slot = APP_MIN_VERSION();
        std::lock_guard lock(slot.mutex);
        if (!slot.poisoned && slot.value != trimmed) slot.value = std::string(trimmed);
    }
    const auto required = find_header(headers, "x-app-update-required");
    if (!required || required->empty() || !is_visible_header_text(*required) || ascii_lower(*required) != "true")
        return false;
    const bool was_set = APP_UPDATE_REQUIRED.exchange(true);
    if (!was_set && detail::warnings_enabled(LOG_TARGET))
        detail::log_warn(LOG_TARGET, "Server flagged this build (v" + std::string(app_version()) +
                                         ") as stale; UI will show update-required modal");
    return true;
}

std::optional<std::string> min_app_version() {
    auto &slot = APP_MIN_VERSION();
    std::lock_guard lock(slot.mutex);
    if (slot.poisoned) return std::nullopt;
    return slot.value;
}

namespace detail {
void poison_min_app_version() {
    auto &slot = APP_MIN_VERSION();
    std::lock_guard lock(slot.mutex);
    slot.poisoned = true;
}
}  // namespace detail

}  // namespace observability
