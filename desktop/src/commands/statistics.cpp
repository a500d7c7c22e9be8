#include "commands/statistics.h"

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <memory>

#include "platform/desktop/dialog.h"
#include "platform/util/text.h"

namespace commands::statistics {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NOT_LOCAL = "Selected save path is not a local filesystem path";
constexpr std::string_view FOLDER_NOT_ALLOWED = "Selected save folder is not allowed for exports";
constexpr std::string_view NO_PARENT = "Selected path must include a parent directory";
constexpr std::string_view NO_FOLDER = "Selected save folder does not exist";
constexpr std::string_view SYMLINK = "Refusing to overwrite a symbolic link";

constexpr std::string_view DENIED_FOLDERS[] = {
    "/.ssh/",
    "/.gnupg/",
    "/.config/autostart/",
    "/library/launchagents/",
    "/library/launchdaemons/",
    "/appdata/roaming/microsoft/windows/start menu/programs/startup/",
};

std::optional<platform::desktop::SaveChoice> ask_for_location(platform::desktop::SaveDialog dialog) {
    auto answered = std::make_shared<std::promise<std::optional<platform::desktop::SaveChoice>>>();
    auto choice = answered->get_future();
    platform::desktop::show_save_dialog(std::move(dialog), [answered](std::optional<platform::desktop::SaveChoice> c) {
        answered->set_value(std::move(c));
    });
    return choice.get();
}

bool confirm_replace(const fs::path &path) {
    auto answered = std::make_shared<std::promise<bool>>();
    auto confirmed = answered->get_future();
    platform::desktop::show_message_dialog(
        {"Replace existing file?",
         "\u201c" + path.filename().string() + "\u201d already exists in this folder. Replace it?", "Replace",
         "Cancel", platform::desktop::MessageDialog::Kind::question},
        [answered](bool yes) { answered->set_value(yes); });
    return confirmed.get();
}

bool ends_with_extension(const fs::path &path, std::string_view extension) {
    const std::string name = platform::util::ascii_lower(path.filename().string());
    const std::string suffix = "." + platform::util::ascii_lower(extension);
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::expected<std::optional<fs::path>, std::string> selected_save_path(platform::shell::Shell &,
                                                                       std::string_view title,
                                                                       std::string_view suggested_name,
                                                                       std::string_view filter_name,
                                                                       std::string_view extension) {
    auto choice = ask_for_location({std::string(title), std::string(suggested_name), std::string(filter_name),
                                    std::string(extension)});
    if (!choice) return std::optional<fs::path>();
    if (!choice->local_path) return std::unexpected(std::string(NOT_LOCAL));
    const fs::path chosen = *choice->local_path;
    fs::path path = chosen;
    if (!ends_with_extension(path, extension)) path.replace_extension(extension);

    std::string lowered = platform::util::ascii_lower(path.string());
    std::replace(lowered.begin(), lowered.end(), '\\', '/');
    for (std::string_view denied : DENIED_FOLDERS)
        if (lowered.find(denied) != std::string::npos) return std::unexpected(std::string(FOLDER_NOT_ALLOWED));

    const fs::path parent = path.parent_path();
    if (parent.empty()) return std::unexpected(std::string(NO_PARENT));
    struct stat status {};
    if (::stat(parent.c_str(), &status) != 0) return std::unexpected(std::string(NO_FOLDER));
    const bool exists = ::lstat(path.c_str(), &status) == 0;
    if (exists && S_ISLNK(status.st_mode)) return std::unexpected(std::string(SYMLINK));
    if (exists && path != chosen && !confirm_replace(path)) return std::optional<fs::path>();
    return std::optional<fs::path>(path);
}

}  // namespace commands::statistics
