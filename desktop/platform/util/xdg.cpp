/*
 * Finds base directories from their environment variables, with a fixed folder under the home
 * directory as the fallback for four of them. Folders are neither created nor checked for
 * existence, so callers get a path that may not exist yet.
 */
#include "platform/util/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform::util::xdg {

namespace {

std::optional<std::filesystem::path> absolute_env(const char *name) {
    const char *value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path path(value);
    // A relative value is invalid by the base-directory rules and ignored.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> under_home(const char *env, const char *fallback) {
    // The home directory is looked up only when the variable is unusable, so an absolute value
    // works even for an account without a home.
    if (auto path = absolute_env(env)) return path;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (const char *home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    // A user without an entry gives return value 0 and a null result, so both are tested. The
    // strings of the entry lie in the buffer, so the path is copied out before returning.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir) {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> config_dir() { return under_home("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> data_dir() { return under_home("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> cache_dir() { return under_home("XDG_CACHE_HOME", ".cache"); }
std::optional<std::filesystem::path> state_dir() { return under_home("XDG_STATE_HOME", ".local/state"); }
std::optional<std::filesystem::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace platform::util::xdg
