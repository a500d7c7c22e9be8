// main() of every GoogleTest executable, compiled once for all of them.
// The build bakes each suite's environment (scratch folder, paths of
// generated tools and libraries) into the binary, in a small generated
// source of the suite's own, so a test runs the same under ctest and by hand.
//
// Every suite runs with the network guard (network_guard.c) loaded in its
// process and in every process it starts: a suite that finds it missing
// starts itself again with it. Whatever the guard refused along the way
// fails the run, with the list of what was asked.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

extern const char *const quillory_test_environment;

namespace {

void take_the_baked_environment() {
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
}

std::string variable(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// Returns only when the guard is loaded in this process (or the suite names
// none); otherwise this process becomes the suite started again with it.
void load_the_network_guard(char **argv) {
    const std::string guard = variable("QUILLORY_NETWORK_GUARD");
    if (guard.empty() || dlsym(RTLD_DEFAULT, "quillory_network_guard_loaded")) return;
    const std::string preload = variable("LD_PRELOAD");
    setenv("LD_PRELOAD", (preload.empty() ? guard : guard + ":" + preload).c_str(), 1);
    // Under AddressSanitizer the guard stands before the sanitizer's
    // runtime in the list of loaded libraries, which the runtime refuses
    // unless told that a preloaded library is meant.
    const std::string asan = variable("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(), 1);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "could not start the suite again with the network guard %s\n", guard.c_str());
    std::exit(1);
}

// A fresh file for what the guard refuses in this process and in those it
// starts (they inherit the variable); none when the suite names no guard.
std::filesystem::path start_the_guard_log(const char *program) {
    if (variable("QUILLORY_NETWORK_GUARD").empty() || variable("QUILLORY_TEST_TMP").empty()) return {};
    const auto folder = std::filesystem::path(variable("QUILLORY_TEST_TMP")) / "network-guard";
    std::filesystem::create_directories(folder);
    const auto log = folder / (std::filesystem::path(program).filename().string() + "-" + std::to_string(getpid()) + ".log");
    std::ofstream{log, std::ios::trunc};
    setenv("QUILLORY_NETWORK_GUARD_LOG", log.c_str(), 1);
    return log;
}

// False, after listing them, when anything was refused.
bool nothing_asked_outside(const std::filesystem::path &log) {
    if (log.empty()) return true;
    std::ifstream in(log);
    const std::string refused((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (refused.empty()) {
        std::error_code ignored;
        std::filesystem::remove(log, ignored);
        return true;
    }
    std::fprintf(stderr,
                 "FAILED: the run asked the world outside the loopback (the network guard refused it; point the "
                 "test's endpoints at its own services on 127.0.0.1):\n%s",
                 refused.c_str());
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    take_the_baked_environment();
    load_the_network_guard(argv);
    const std::filesystem::path guard_log = start_the_guard_log(argv[0]);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    return nothing_asked_outside(guard_log) ? result : 1;
}
