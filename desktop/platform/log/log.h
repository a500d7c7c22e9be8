// The logging facade: levelled records, each carrying the target (module
// path) that wrote it, printed to standard error by spdlog and handed to
// record observers (crash reporting maps records to breadcrumbs and events by
// level and target).
//
//   platform::log::warn("quillory_desktop_lib::audio::capture", "device lost: {}", name);
//
// The filter comes from SPDLOG_LEVEL: a default level ("info" when unset)
// and/or comma-separated "target_prefix=level" entries, the longest matching
// prefix winning. Colour only when standard error is a terminal and NO_COLOR
// is not set. Records below the filter reach neither stderr nor observers.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::log {

enum class Level { trace, debug, info, warn, error };

std::string_view level_name(Level level);  // "trace" … "error"

struct Record {
    Level level;
    std::string target;
    std::string message;
    // Structured key-value data a record may carry beside its message.
    std::vector<std::pair<std::string, std::string>> fields;
    const char *file = nullptr;
    std::uint32_t line = 0;  // 0: unknown
};

// Reads SPDLOG_LEVEL and NO_COLOR and installs the stderr sink. Safe to call
// again (tests do); records logged before it go out with the defaults.
// Returns the error text when the sink cannot be made.
std::string init();

// The filter is a pure function of the environment text, kept apart so that
// it can be tested.
class Filter {
public:
    static Filter parse(std::string_view directives);  // the SPDLOG_LEVEL syntax
    bool enabled(Level level, std::string_view target) const;
    Level level_for(std::string_view target) const;

private:
    Level default_ = Level::info;
    std::vector<std::pair<std::string, Level>> prefixes_;
};

// Replaces the filter (tests, or start-up after reading the environment).
void set_filter(Filter filter);
bool enabled(Level level, std::string_view target);

// Observers see every record that passes the filter, on the logging thread.
// add_observer returns an id for remove_observer, which returns once no call
// of that observer is under way on another thread, so what the observer
// captured may be freed as soon as it returns.
using Observer = std::function<void(const Record &)>;
int add_observer(Observer observer);
void remove_observer(int id);

// Writes one record (already filtered by the caller or not: it filters again).
void write(Record record);

namespace detail {
// A format string that also captures where the call was made.
template <class... Args>
struct Format {
    fmt::format_string<Args...> text;
    std::source_location location;

    template <class S>
    consteval Format(const S &s, std::source_location loc = std::source_location::current())
        : text(s), location(loc) {}
};

template <class... Args>
void emit(Level level, std::string_view target, const Format<Args...> &format, Args &&...args) {
    if (!enabled(level, target)) return;
    write(Record{level, std::string(target), fmt::format(format.text, std::forward<Args>(args)...), {},
                 format.location.file_name(), format.location.line()});
}
}  // namespace detail

template <class... Args>
void trace(std::string_view target, detail::Format<std::type_identity_t<Args>...> format, Args &&...args) {
    detail::emit<Args...>(Level::trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, detail::Format<std::type_identity_t<Args>...> format, Args &&...args) {
    detail::emit<Args...>(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, detail::Format<std::type_identity_t<Args>...> format, Args &&...args) {
    detail::emit<Args...>(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, detail::Format<std::type_identity_t<Args>...> format, Args &&...args) {
    detail::emit<Args...>(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, detail::Format<std::type_identity_t<Args>...> format, Args &&...args) {
    detail::emit<Args...>(Level::error, target, format, std::forward<Args>(args)...);
}

}  // namespace platform::log
