/*
 * Registers a log observer for the object's lifetime and keeps what it hears as text lines a test
 * can look up.
 */
#pragma once

#include "platform/log/log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// Collects every log record from debug level up as "LEVEL message" while it
// lives.
struct LogCapture {
    // Held both to append to lines and to search it.
    std::mutex lock;
    std::vector<std::string> lines;
    int id;
    LogCapture() {
        platform::log::set_filter(platform::log::Filter::parse("debug"));
        // The callback keeps this object's address, so copying is deleted and the destructor
        // removes the observer by its id.
        id = platform::log::add_observer([this](const platform::log::Record &r) {
            std::lock_guard guard(lock);
            lines.push_back(std::string(platform::log::level_name(r.level)) + " " + r.message);
        });
    }
    ~LogCapture() { platform::log::remove_observer(id); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    bool has(const std::string &line) {
        std::lock_guard guard(lock);
        // Compares whole lines, level name included; part of a message does not match.
        return std::ranges::find(lines, line) != lines.end();
    }
};

}  // namespace test_support
