// The application headers of every request to the maker's API service, and
// the update signal its replies may carry, kept for the rest of the run.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace observability {

// Header (name, value) pairs in the order they were given; names match
// without regard to ASCII case and the first of repeated names counts.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// The first value of `name`, or none.
std::optional<std::string_view> find_header(const HeaderMap &headers, std::string_view name);

// Set once a reply demanded an update; never reset during the run.
extern std::atomic<bool> APP_UPDATE_REQUIRED;

// "x-app-version", "x-app-name" and "x-app-platform".
HeaderMap default_app_headers();
// Reads "x-app-min-version" and "x-app-update-required" of one reply; true
// when this reply demands an update.
bool inspect_response_for_app_update(const HeaderMap &headers);
// The last minimum version a reply announced, or none.
std::optional<std::string> min_app_version();

namespace detail {
// Marks the minimum-version lock as poisoned, as a holder that died would.
void poison_min_app_version();
}

}  // namespace observability
