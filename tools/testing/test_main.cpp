// main() of every GoogleTest executable, compiled once for all of them.
// The build bakes each suite's environment (scratch folder, paths of
// generated tools and libraries) into the binary, in a small generated
// source of the suite's own, so a test runs the same under ctest and by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

extern const char *const quillory_test_environment;

int main(int argc, char **argv) {
    // Entries are separated by '\n'; a variable already set wins.
    std::string_view entries = quillory_test_environment;
    while (!entries.empty()) {
        const auto end = entries.find('\n');
        const std::string_view entry = entries.substr(0, end);
        entries = end == std::string_view::npos ? std::string_view{} : entries.substr(end + 1);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string name(entry.substr(0, eq)), value(entry.substr(eq + 1));
        setenv(name.c_str(), value.c_str(), 0);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
