// Desktop entries the program writes for the session: the handler of its
// URL scheme and the autostart entry that launches it at login.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::desktop {

// The file this process runs from (what its desktop entries start); the
// error text when the system cannot say.
std::expected<std::filesystem::path, std::string> current_executable();

// One command line as a desktop entry's Exec key writes it: each argument
// quoted, with the characters the quoting rules reserve escaped.
std::string exec_line(const std::filesystem::path &program, const std::vector<std::string> &args);

// Writes "<id>-handler.desktop" in the applications folder of the user's
// data directory for x-scheme-handler/<scheme> and makes it the default
// handler of that type (the user's mimeapps.list).
std::expected<void, std::string> register_url_scheme(const std::string &id, const std::string &name,
                                                     const std::string &scheme, const std::filesystem::path &program);

// Launch at login through "<id>.desktop" in the autostart folder of the
// user's configuration directory.
std::filesystem::path autostart_entry_path(const std::string &id);
std::expected<void, std::string> enable_autostart(const std::string &id, const std::string &name,
                                                  const std::filesystem::path &program,
                                                  const std::vector<std::string> &args);
std::expected<void, std::string> disable_autostart(const std::string &id);
bool is_autostart_enabled(const std::string &id);

}  // namespace platform::desktop
