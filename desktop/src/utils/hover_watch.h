// The interactive regions of the recording pill, as its page reports them,
// and the idle watcher thread started for them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace utils::hover_watch {

// One interactive region of the pill, in logical pixels of its page.
struct CursorZone {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double radius = 0;
    bool operator==(const CursorZone &) const = default;
};

// Reads a zone from its object form {"x","y","width","height","radius"?} or
// its array form [x, y, width, height, radius?].
std::expected<CursorZone, std::string> read_cursor_zone(const nlohmann::json &value);
std::expected<std::vector<CursorZone>, std::string> read_cursor_zones(const nlohmann::json &value);

inline constexpr std::size_t MAX_ZONES = 64;
bool zones_valid(const std::vector<CursorZone> &zones);

// A list behind its own lock. A store whose holder died mid-update is
// marked poisoned and refuses further writes.
template <class T>
struct ZoneStore {
    std::mutex lock;
    T value{};
    bool poisoned = false;
};

inline ZoneStore<std::vector<CursorZone>> POINTER_ZONES;
inline ZoneStore<std::optional<std::vector<CursorZone>>> HOVER_ZONES;
inline ZoneStore<std::optional<std::vector<CursorZone>>> INPUT_ZONES;

// Switches the pill's ignore-pointer-events off; an error text on failure.
using TakeAllPointerInput = std::function<std::expected<void, std::string>()>;

// Validates the three lists (an absent list is checked as `zones`), lets
// the pill take all pointer input when no input zones are given, then
// replaces the three stores.
std::expected<void, std::string> set_cursor_zones(const TakeAllPointerInput &take_all_pointer_input,
                                                  std::vector<CursorZone> zones,
                                                  std::optional<std::vector<CursorZone>> hover_zones,
                                                  std::optional<std::vector<CursorZone>> input_zones);

// Starts the hover watcher. It has no work yet (nothing reads the stores),
// so it starts no thread: a thread waking every 33 ms for nothing cost a
// resident program up to a percent of a core at idle.
void start_hover_watch_loop();

}  // namespace utils::hover_watch
