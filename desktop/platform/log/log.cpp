/*
 * Filters log records, prints them through one spdlog sink and then passes them to the registered
 * observers. All threads share a single Logger. A write copies the sink and the observer list
 * under a shared lock, then prints and calls the observers with no lock held, so an observer may
 * itself log. Each observer carries a count of its calls, which lets a removal wait for those
 * running on other threads. Calling init() first is optional: the first record written without a
 * sink makes one.
 */
#include "platform/log/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "platform/util/text.h"

namespace platform::log {

namespace {

// An observer with the number of its calls under way, so a removal can wait
// for the last of them: the observer's owner frees what it captured as soon
// as the removal returns.
struct ObserverEntry {
    explicit ObserverEntry(Observer call) : call(std::move(call)) {}
    Observer call;
    int calls = 0;  // guarded by Logger::calls_mutex
};

// The shared mutex guards the filter, the sink, the observer map and next_id, while calls_mutex
// guards only the counts in the entries. Where both are held, the shared mutex is taken first;
// keep that order to avoid a deadlock.
struct Logger {
    std::shared_mutex mutex;
    Filter filter = Filter::parse("");
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::map<int, std::shared_ptr<ObserverEntry>> observers;
    int next_id = 1;
    std::mutex calls_mutex;
    std::condition_variable calls_done;
};

// The observers this thread is calling now: one that logs, or removes
// itself, must not wait for its own call to end.
thread_local std::vector<const ObserverEntry *> CALLING;

Logger &logger() {
    static Logger instance;
    return instance;
}

// The return after the switch serves values that are no enumerator, such as the "off" level, which
// is a Level only by cast.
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

// Ignores ASCII case. "critical" becomes error because Level has nothing higher, and an unknown
// word gives nullopt so that the filter parser can skip the entry.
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
    // The _mt sink locks itself, which is needed because write() calls it after letting go of the
    // logger's mutex. The colour choice is fixed when the sink is made.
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

// For "warn, audio = debug,audio::capture=off" the default becomes warn, and the sorted prefixes
// are audio::capture (off) and then audio (debug). A later bare level replaces an earlier one.
Filter Filter::parse(std::string_view directives) {
    Filter filter;
    while (!directives.empty()) {
        // With no comma left, find() gives npos: substr then takes the whole rest as the last
        // entry, and the next line empties the input to end the loop.
        const auto comma = directives.find(',');
        std::string_view entry = platform::util::trim(directives.substr(0, comma), BLANKS);
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (entry.empty()) continue;
        const auto eq = entry.find('=');
        std::string_view level_text =
            eq == std::string_view::npos ? entry : platform::util::trim(entry.substr(eq + 1), BLANKS);
        Level level;
        if (level_text == "off" || level_text == "OFF") {
            // Level is stored as an int, so it can hold this extra value 5. Even error, which is
            // 4, then fails the comparison in enabled().
            level = static_cast<Level>(OFF);
        } else if (auto parsed = parse_level(level_text)) {
            level = *parsed;
        } else {
            continue;  // an unreadable entry is skipped, not fatal
        }
        if (eq == std::string_view::npos) {
            filter.default_ = level;
        } else {
            // An empty prefix, as in "=debug", matches every target. It sorts last, so it acts in
            // place of the default level.
            filter.prefixes_.emplace_back(std::string(platform::util::trim(entry.substr(0, eq), BLANKS)), level);
        }
    }
    // Longest prefix first, so the most specific entry wins.
    std::stable_sort(filter.prefixes_.begin(), filter.prefixes_.end(),
                     [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
    return filter;
}

// Returns the first match, which is the longest only because parse() sorted the list. The
// comparison is on plain text: "audio" also matches "audiobook".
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
        // Made before the lock is taken and before anything is replaced, so a failure leaves the
        // former filter and sink in use.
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

// A shared lock lets many threads ask at once. The mutex is not recursive, so this must not be
// called with it held.
bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(logger().mutex);
    return logger().filter.enabled(level, target);
}

int add_observer(Observer observer) {
    std::unique_lock lock(logger().mutex);
    const int id = logger().next_id++;
    logger().observers.emplace(id, std::make_shared<ObserverEntry>(std::move(observer)));
    return id;
}

// An unknown or already removed id returns at once. Erasing the entry first keeps later writes
// from starting new calls, and the local pointer keeps its counter alive during the wait.
void remove_observer(int id) {
    auto &state = logger();
    std::shared_ptr<ObserverEntry> entry;
    {
        std::unique_lock lock(state.mutex);
        const auto found = state.observers.find(id);
        if (found == state.observers.end()) return;
        entry = std::move(found->second);
        state.observers.erase(found);
    }
    // An observer that removes itself has calls on this thread that cannot end until this function
    // returns. In a single such call own is 1, so the wait ends at a count of 1 instead of 0.
    const int own = static_cast<int>(std::ranges::count(CALLING, entry.get()));
    std::unique_lock lock(state.calls_mutex);
    state.calls_done.wait(lock, [&] { return entry->calls == own; });
}

void write(Record record) {
    auto &state = logger();
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::vector<std::shared_ptr<ObserverEntry>> observers;
    {
        std::shared_lock lock(state.mutex);
        if (!state.filter.enabled(record.level, record.target)) return;
        sink = state.sink;
        observers.reserve(state.observers.size());
        // Counted while the map is locked, so a removal that takes the
        // observer out afterwards sees this call and waits for it.
        std::lock_guard calls(state.calls_mutex);
        for (const auto &[id, observer] : state.observers) {
            ++observer->calls;
            observers.push_back(observer);
        }
    }
    if (!sink) {
        static std::once_flag once;
        std::call_once(once, [] {
            auto made = make_sink();
            std::unique_lock lock(logger().mutex);
            // Checked again under the lock because init() may have installed a sink in the
            // meantime, and that one must stay.
            if (!logger().sink) logger().sink = made;
        });
        std::shared_lock lock(state.mutex);
        sink = state.sink;
    }
    // Only the printed text gets the fields: message "lost" with the field device=mic prints as
    // "lost device=mic". Observers receive the record unchanged.
    std::string text = record.message;
    for (const auto &[key, value] : record.fields) text += fmt::format(" {}={}", key, value);
    spdlog::source_loc where{record.file, static_cast<int>(record.line), ""};
    // The message holds views of the target and the text, so both must outlive the call to the
    // sink.
    spdlog::details::log_msg message(where, record.target, to_spdlog(record.level), text);
    try {
        sink->log(message);
    } catch (...) {
        // Logging must never take the program down.
    }
    for (const auto &observer : observers) {
        // Pushed once per nested call, so an observer that logs and is called again appears here
        // twice. Exceptions are swallowed below, so the pop and the count's decrease still follow.
        CALLING.push_back(observer.get());
        try {
            observer->call(record);
        } catch (...) {
        }
        CALLING.pop_back();
        {
            std::lock_guard calls(state.calls_mutex);
            // Lowered under the mutex that the waiting removal uses for its check, so the wake-up
            // after it cannot be missed.
            --observer->calls;
        }
        state.calls_done.notify_all();
    }
}

}  // namespace platform::log
