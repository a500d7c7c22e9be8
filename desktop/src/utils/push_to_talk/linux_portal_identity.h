// The portal identity of an unsandboxed program: the portal tells
// applications apart by their application id, which it takes from the
// sandbox, from the desktop entry of the AppImage the program runs from (a
// hidden entry written here), or from the host registry's Register call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace utils::push_to_talk::linux::portal_identity {

inline constexpr std::string_view APP_ID = "com.tandrel.quillory";
inline constexpr std::string_view PRODUCT_NAME = "Quillory";

struct DesktopEntry {
    std::filesystem::path path;
    std::string contents;
};

// The hidden desktop entry that starts `appimage`; none when the path or
// the name cannot be written into an entry as they are.
std::optional<DesktopEntry> appimage_entry(const std::filesystem::path &data_dir, std::string_view app_id,
                                           std::string_view name, std::string_view appimage);
// Writes the entry unless the file already holds exactly its text; the
// text goes to "<file>.partial" first and is renamed over the file.
std::expected<void, std::string> install(const DesktopEntry &entry);
bool is_valid_app_id(std::string_view app_id);
// Installs the entry (a failure is only logged) and registers the id with
// the host registry, once per process; a failure is retried by the next call.
// ("register" itself is a reserved word.)
std::expected<void, std::string> register_identity(const std::optional<DesktopEntry> &entry, std::string_view app_id);

}  // namespace utils::push_to_talk::linux::portal_identity
