/*
 * Keeps one replaceable disk-full callback behind a mutex and calls a copy of it after unlocking,
 * so the callback may itself set a new reporter; with none set, a report does nothing.
 */
#include "observability/detail/storage_link.h"

#include <mutex>

namespace observability::detail {
namespace {
std::mutex reporter_mutex;
std::function<void(std::string_view)> no_space_reporter;
}  // namespace

void report_no_space(std::string_view area) {
    std::function<void(std::string_view)> reporter;
    {
        std::lock_guard lock(reporter_mutex);
        reporter = no_space_reporter;
    }
    if (reporter) reporter(area);
}

void set_no_space_reporter(std::function<void(std::string_view area)> reporter) {
    std::lock_guard lock(reporter_mutex);
    no_space_reporter = std::move(reporter);
}

}  // namespace observability::detail
