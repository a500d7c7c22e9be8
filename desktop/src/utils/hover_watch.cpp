#include "utils/hover_watch.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace utils::hover_watch {

namespace {

constexpr const char *INVALID_REGIONS = "Invalid widget interaction regions";

std::string describe_unexpected(const nlohmann::json &value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

std::expected<double, std::string> number(const nlohmann::json &value) {
    if (!value.is_number()) return std::unexpected("invalid type: " + describe_unexpected(value) + ", expected f64");
    return value.get<double>();
}

bool in_range(double v, double lo, double hi) { return std::isfinite(v) && lo <= v && v <= hi; }

}  // namespace

std::expected<CursorZone, std::string> read_cursor_zone(const nlohmann::json &value) {
    CursorZone zone;
    double *const fields[] = {&zone.x, &zone.y, &zone.width, &zone.height, &zone.radius};
    if (value.is_array()) {
        if (value.size() < 4) {
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected struct CursorZone with 5 elements");
        }
        if (value.size() > 5) {
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected fewer elements in array");
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto n = number(value[i]);
            if (!n) return std::unexpected(n.error());
            *fields[i] = *n;
        }
        return zone;
    }
    if (!value.is_object()) {
        return std::unexpected("invalid type: " + describe_unexpected(value) + ", expected struct CursorZone");
    }
    static constexpr const char *keys[] = {"x", "y", "width", "height", "radius"};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto it = value.find(keys[i]);
        if (it == value.end()) {
            if (i == 4) break;
            return std::unexpected(std::string("missing field `") + keys[i] + "`");
        }
        auto n = number(*it);
        if (!n) return std::unexpected(n.error());
        *fields[i] = *n;
    }
    return zone;
}

std::expected<std::vector<CursorZone>, std::string> read_cursor_zones(const nlohmann::json &value) {
    if (!value.is_array()) return std::unexpected("invalid type: " + describe_unexpected(value) + ", expected a sequence");
    std::vector<CursorZone> zones;
    zones.reserve(value.size());
    for (const auto &item : value) {
        auto zone = read_cursor_zone(item);
        if (!zone) return std::unexpected(zone.error());
        zones.push_back(*zone);
    }
    return zones;
}

bool zones_valid(const std::vector<CursorZone> &zones) {
    if (zones.size() > MAX_ZONES) return false;
    for (const CursorZone &z : zones) {
        if (!in_range(z.x, -2400, 2400) || !in_range(z.y, -2400, 2400) || !in_range(z.width, 0, 1200) ||
            !in_range(z.height, 0, 1200) || !in_range(z.radius, 0, 600)) {
            return false;
        }
    }
    return true;
}

std::expected<void, std::string> set_cursor_zones(const TakeAllPointerInput &take_all_pointer_input,
                                                  std::vector<CursorZone> zones,
                                                  std::optional<std::vector<CursorZone>> hover_zones,
                                                  std::optional<std::vector<CursorZone>> input_zones) {
    if (!zones_valid(zones) || !zones_valid(hover_zones.value_or(zones)) || !zones_valid(input_zones.value_or(zones))) {
        return std::unexpected(INVALID_REGIONS);
    }
    if (!input_zones) {
        if (auto switched = take_all_pointer_input(); !switched) return std::unexpected(switched.error());
    }
    {
        std::lock_guard guard(POINTER_ZONES.lock);
        if (!POINTER_ZONES.poisoned) POINTER_ZONES.value = std::move(zones);
    }
    {
        std::lock_guard guard(HOVER_ZONES.lock);
        if (HOVER_ZONES.poisoned) return std::unexpected("Widget hover unavailable");
        HOVER_ZONES.value = std::move(hover_zones);
    }
    {
        std::lock_guard guard(INPUT_ZONES.lock);
        if (INPUT_ZONES.poisoned) return std::unexpected("Widget input unavailable");
        INPUT_ZONES.value = std::move(input_zones);
    }
    return {};
}

void start_hover_watch_loop() {}

}  // namespace utils::hover_watch
