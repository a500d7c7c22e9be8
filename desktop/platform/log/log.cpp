#include "platform/log/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/util/text.h"

namespace platform::log {

namespace {

struct Logger {
    std::shared_mutex mutex;
    Filter filter = Filter::parse("");
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::map<int, Observer> observers;
    int next_id = 1;
};

Logger &logger() {
    static Logger instance;
    return instance;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

std::optional<Level> parse_level(std::string_view text) {
    const std::string lower = platform::util::ascii_lower(text);
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn" || lower == "warning") return Level::warn;
    if (lower == "error" || lower == "err" || lower == "critical") return Level::error;
    return std::nullopt;
}

// What may surround a directive or its level in SPDLOG_LEVEL.
constexpr std::string_view BLANKS = " \t";

// "off" is represented as a level above error.
constexpr int OFF = static_cast<int>(Level::error) + 1;

std::shared_ptr<spdlog::sinks::sink> make_sink() {
    const bool colour = isatty(STDERR_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    // %n is the record's target.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n] %v",
                                                                    spdlog::pattern_time_type::utc));
    return sink;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
    }
    return "info";
}

Filter Filter::parse(std::string_view directives) {
    Filter filter;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        std::string_view entry = platform::util::trim(directives.substr(0, comma), BLANKS);
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (entry.empty()) continue;
        const auto eq = entry.find('=');
        std::string_view level_text =
            eq == std::string_view::npos ? entry : platform::util::trim(entry.substr(eq + 1), BLANKS);
        Level level;
        if (level_text == "off" || level_text == "OFF") {
            level = static_cast<Level>(OFF);
        } else if (auto parsed = parse_level(level_text)) {
            level = *parsed;
        } else {
            continue;  // an unreadable entry is skipped, not fatal
        }
        if (eq == std::string_view::npos) {
            filter.default_ = level;
        } else {
            filter.prefixes_.emplace_back(std::string(platform::util::trim(entry.substr(0, eq), BLANKS)), level);
        }
    }
    // Longest prefix first, so the most specific entry wins.
    std::stable_sort(filter.prefixes_.begin(), filter.prefixes_.end(),
                     [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
    return filter;
}

Level Filter::level_for(std::string_view target) const {
    for (const auto &[prefix, level] : prefixes_) {
        if (target.starts_with(prefix)) return level;
    }
    return default_;
}

bool Filter::enabled(Level level, std::string_view target) const {
    return static_cast<int>(level) >= static_cast<int>(level_for(target));
}

std::string init() {
    const char *directives = std::getenv("SPDLOG_LEVEL");
    Filter filter = Filter::parse(directives ? directives : "");
    std::shared_ptr<spdlog::sinks::sink> sink;
    try {
        sink = make_sink();
    } catch (const std::exception &e) {
        return e.what();
    }
    std::unique_lock lock(logger().mutex);
    logger().filter = std::move(filter);
    logger().sink = std::move(sink);
    return {};
}

void set_filter(Filter filter) {
    std::unique_lock lock(logger().mutex);
    logger().filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(logger().mutex);
    return logger().filter.enabled(level, target);
}

int add_observer(Observer observer) {
    std::unique_lock lock(logger().mutex);
    const int id = logger().next_id++;
    logger().observers.emplace(id, std::move(observer));
    return id;
}

void remove_observer(int id) {
    std::unique_lock lock(logger().mutex);
    logger().observers.erase(id);
}

void write(Record record) {
    auto &state = logger();
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::vector<Observer> observers;
    {
        std::shared_lock lock(state.mutex);
        if (!state.filter.enabled(record.level, record.target)) return;
        sink = state.sink;
        observers.reserve(state.observers.size());
        for (const auto &[id, observer] : state.observers) observers.push_back(observer);
    }
    if (!sink) {
        static std::once_flag once;
        std::call_once(once, [] {
            auto made = make_sink();
            std::unique_lock lock(logger().mutex);
            if (!logger().sink) logger().sink = made;
        });
        std::shared_lock lock(state.mutex);
        sink = state.sink;
    }
    std::string text = record.message;
    for (const auto &[key, value] : record.fields) text += fmt::format(" {}={}", key, value);
    spdlog::source_loc where{record.file, static_cast<int>(record.line), ""};
    spdlog::details::log_msg message(where, record.target, to_spdlog(record.level), text);
    try {
        sink->log(message);
    } catch (...) {
        // Logging must never take the program down.
    }
    for (const auto &observer : observers) {
        try {
            observer(record);
        } catch (...) {
        }
    }
}

}  // namespace platform::log
