/*
 * Builds desktop entry files as text and puts them in the user's data or configuration directory.
 * Both kinds of entry share exec_line for the command and write_entry for the replacement of the
 * file. Registering a URL scheme goes one step further and has GIO load the written entry and
 * record it as the default handler. Autostart keeps no state besides the file: its presence means
 * enabled, and removing it disables.
 */
#include "platform/desktop/desktop_entry.h"

#include "platform/util/xdg.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fstream>
#include <system_error>
#include <unistd.h>

namespace platform::desktop {
namespace {

// Spaces need no escape inside the quotes, and an empty argument survives as a bare pair of
// quotes. As an example, 50%$x becomes "50%%\$x".
std::string quote(const std::string &arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        // A literal percent sign is doubled: field codes begin with one.
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

// Written beside the target and renamed over it, so a reader never sees
// half an entry.
std::expected<void, std::string> write_entry(const std::filesystem::path &path, const std::string &text) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected("could not create " + path.parent_path().string() + ": " + error.message());
    // The same folder means the same file system, which rename needs to replace the target in one
    // step. The ".tmp" ending keeps the unfinished file from counting as a desktop entry.
    const auto temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Buffered text may fail only when it reaches the disk, so it is flushed before the test.
        // A failed open shows up in the same test, and the block's end closes the file before the
        // rename.
        out.flush();
        if (!out) return std::unexpected("could not write " + temporary.string());
    }
    std::filesystem::rename(temporary, path, error);
    if (error) return std::unexpected("could not write " + path.string() + ": " + error.message());
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> current_executable() {
    std::error_code error;
    // On Linux this link names the running binary, whatever the working directory or argv[0].
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("could not find the running executable: " + error.message());
    return path;
}

std::string exec_line(const std::filesystem::path &program, const std::vector<std::string> &args) {
    std::string line = quote(program.string());
    for (const auto &arg : args) line += " " + quote(arg);
    return line;
}

std::expected<void, std::string> register_url_scheme(const std::string &id, const std::string &name,
                                                     const std::string &scheme, const std::filesystem::path &program) {
    const auto data = platform::util::xdg::data_dir();
    if (!data) return std::unexpected("no data directory");
    const auto path = *data / "applications" / (id + "-handler.desktop");
    const std::string mime = "x-scheme-handler/" + scheme;
    // The %u field, which the launcher replaces with the URL, is added outside exec_line, because
    // quote would double its percent sign into a literal one. For /usr/bin/app the line reads
    // Exec="/usr/bin/app" %u.
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec_line(program, {}) +
                             " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mime + ";\n";
    // The file must exist before GIO can load it, so a failed write ends here with the default
    // handler unchanged.
    if (auto written = write_entry(path, text); !written) return written;
    GDesktopAppInfo *info = g_desktop_app_info_new_from_filename(path.c_str());
    if (!info) return std::unexpected("the desktop entry " + path.string() + " could not be read back");
    GError *error = nullptr;
    const gboolean set = g_app_info_set_as_default_for_type(G_APP_INFO(info), mime.c_str(), &error);
    g_object_unref(info);
    if (!set) {
        // The message belongs to the GError, so it is copied before the error is freed.
        std::string text_error = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return std::unexpected(text_error);
    }
    return {};
}

std::filesystem::path autostart_entry_path(const std::string &id) {
    const auto config = platform::util::xdg::config_dir();
    // An empty path stands for a missing configuration directory; callers test for it before
    // touching the file system.
    return config ? *config / "autostart" / (id + ".desktop") : std::filesystem::path();
}

std::expected<void, std::string> enable_autostart(const std::string &id, const std::string &name,
                                                  const std::filesystem::path &program,
                                                  const std::vector<std::string> &args) {
    const auto path = autostart_entry_path(id);
    if (path.empty()) return std::unexpected("no configuration directory");
    // An existing entry is replaced, so enabling again updates the program path and arguments.
    return write_entry(path, "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name +
                                 "\nComment=" + name + " startup script\nExec=" + exec_line(program, args) +
                                 "\nStartupNotify=false\nTerminal=false\n");
}

std::expected<void, std::string> disable_autostart(const std::string &id) {
    const auto path = autostart_entry_path(id);
    if (path.empty()) return std::unexpected("no configuration directory");
    std::error_code error;
    // Removing a file that is not there is no error, so disabling twice succeeds.
    std::filesystem::remove(path, error);
    if (error) return std::unexpected("could not remove " + path.string() + ": " + error.message());
    return {};
}

bool is_autostart_enabled(const std::string &id) {
    const auto path = autostart_entry_path(id);
    std::error_code error;
    // Checks only that the file exists, not what it says. With the error argument a failed lookup
    // reads as false instead of throwing.
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

}  // namespace platform::desktop
