// A sanitizer report in the standard error of a child a test started. A
// report on the test's own output fails it (see QuillorySanitizers.cmake);
// a child whose standard error the test keeps in a file or pipe must be
// checked here, or its report is lost while the test passes.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace test_support {

// The report's start (a few KiB of it), or empty when `err` holds none.
inline std::string sanitizer_report(std::string_view err) {
    for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "})
        if (const std::size_t at = err.find(report); at != std::string_view::npos) {
            const std::size_t line = err.rfind('\n', at);
            return std::string(err.substr(line == std::string_view::npos ? 0 : line + 1, 4000));
        }
    return {};
}

// Fails the current test when `err` holds a report, naming `who`.
inline void expect_no_sanitizer_report(std::string_view who, std::string_view err) {
    if (const std::string report = sanitizer_report(err); !report.empty())
        ADD_FAILURE() << "sanitizer report from " << who << ":\n" << report;
}

}  // namespace test_support
