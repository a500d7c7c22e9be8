// The user's base directories, read from the environment on every call so
// that a test (or a changed session) sees its own folders at once.
#pragma once

#include <filesystem>
#include <optional>

namespace platform::util::xdg {

// $HOME, or the account's home from the password database when unset.
std::optional<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> config_dir();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> data_dir();
// $XDG_CACHE_HOME when absolute, else ~/.cache.
std::optional<std::filesystem::path> cache_dir();
// $XDG_STATE_HOME when absolute, else ~/.local/state.
std::optional<std::filesystem::path> state_dir();
// $XDG_RUNTIME_DIR when absolute; there is no fallback.
std::optional<std::filesystem::path> runtime_dir();

}  // namespace platform::util::xdg
