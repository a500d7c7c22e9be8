/*
 * Builds the desktop entry, writes it to disk and registers the application id with the portal's
 * host registry. A caller can turn an AppImage path into an entry with appimage_entry and pass it
 * to register_identity, which checks the id, installs the entry if there is one, and then calls
 * the registry unless the process is sandboxed. The outcome is kept in one process-wide cell, so
 * after a success later calls return at once, whatever entry or id they pass.
 */
#include "utils/push_to_talk/linux_portal_identity.h"

#include "platform/log/log.h"
#include "platform/portal/global_shortcuts.h"
#include "platform/runtime/sync.h"
#include "platform/unicode/text.h"
#include "platform/util/text.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <variant>

namespace utils::push_to_talk::linux::portal_identity {
namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::utils::push_to_talk::linux";

// Set once the identity was registered; a failed attempt leaves it empty.
platform::runtime::OnceCell<std::monostate> PORTAL_IDENTITY;

// Decodes whole code points instead of looking at bytes, because UTF-8 continuation bytes overlap
// the range 127 to 159: "É" is stored as C3 89, and 0x89 is 137, yet it decodes to 201 and passes.
// Both callers check that the text is valid UTF-8 first.
bool has_control_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = platform::unicode::decode_next(text, at);
        if (c < 32 || (c >= 127 && c <= 159)) return true;
    }
    return false;
}

// The error_code overload keeps exists from throwing, so a check that fails counts as no Flatpak.
// SNAP counts as soon as it is set, even to an empty value.
bool runs_sandboxed() {
    std::error_code error;
    return std::filesystem::exists("/.flatpak-info", error) || std::getenv("SNAP") != nullptr;
}

std::string io_error_text(const std::error_code &error) { return error.message() + " (os error " + std::to_string(error.value()) + ")"; }

}  // namespace

std::optional<DesktopEntry> appimage_entry(const std::filesystem::path &data_dir, std::string_view app_id,
                                           std::string_view name, std::string_view appimage) {
    // The empty test must come first, since front() on an empty view is undefined. Relative paths
    // are refused.
    if (appimage.empty() || appimage.front() != '/' || !platform::util::is_valid_utf8(appimage)) return std::nullopt;
    // What a quoted Exec argument cannot carry as it is.
    if (has_control_character(appimage) || appimage.find_first_of("\"$%\\`") != std::string_view::npos)
        return std::nullopt;
    // The name is written unquoted on its own line, so a line break in it would start another key
    // of the entry.
    if (!platform::util::is_valid_utf8(name) || has_control_character(name)) return std::nullopt;
    DesktopEntry entry;
    entry.path = data_dir / "applications" / (std::string(app_id) + ".desktop");
    // The quotes around Exec keep a path with spaces, such as "/opt/My Apps/q.AppImage", one
    // argument.
    entry.contents = "[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name=" + std::string(name) + "\n"
                     "Exec=\"" + std::string(appimage) + "\"\n"
                     "Terminal=false\n"
                     "NoDisplay=true\n";
    return entry;
}

std::expected<void, std::string> install(const DesktopEntry &entry) {
    {
        // A file that cannot be opened, for instance because it does not exist yet, simply falls
        // through to the write.
        std::ifstream existing(entry.path, std::ios::binary);
        if (existing) {
            std::stringstream text;
            text << existing.rdbuf();
            if (existing.good() || existing.eof())
                if (text.str() == entry.contents) return {};
        }
    }
    std::error_code error;
    std::filesystem::create_directories(entry.path.parent_path(), error);
    if (error) return std::unexpected(io_error_text(error));

    // The partial file lies in the same directory as its target, so the rename replaces the entry
    // in one step and readers see either the old text or the whole new one.
    const std::filesystem::path partial = entry.path.string() + ".partial";
    // Cleans up the partial file and reports the original cause; an error from the cleanup itself
    // goes into a separate variable and is dropped.
    auto fail = [&](std::error_code cause) -> std::expected<void, std::string> {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return std::unexpected(io_error_text(cause));
    };
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out) return fail(std::error_code(errno ? errno : EIO, std::generic_category()));
        out << entry.contents;
        // Flushing brings buffered write errors to light before the rename, and the end of this
        // block closes the file.
        out.flush();
        if (!out) return fail(std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    std::filesystem::rename(partial, entry.path, error);
    if (error) return fail(error);
    return {};
}

// Accepts 1 to 255 bytes with at least two dot-separated elements, none empty or starting with a
// digit. A hyphen is allowed only in the last element: "org.example.my-app" passes, while
// "org.my-site.app" and "app" fail.
bool is_valid_app_id(std::string_view app_id) {
    if (app_id.empty() || app_id.size() > 255) return false;
    std::size_t elements = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = app_id.find('.', start);
        // After a trailing dot start equals the size, so substr yields an empty element, which is
        // refused below.
        const std::string_view element = app_id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        const bool last = dot == std::string_view::npos;
        if (element.empty() || (element.front() >= '0' && element.front() <= '9')) return false;
        for (char c : element) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            if (!plain && !(c == '-' && last)) return false;
        }
        ++elements;
        if (last) break;
        start = dot + 1;
    }
    return elements >= 2;
}

std::expected<void, std::string> register_identity(const std::optional<DesktopEntry> &entry, std::string_view app_id) {
    auto registered = PORTAL_IDENTITY.get_or_try_init([&]() -> std::expected<std::monostate, std::string> {
        if (!is_valid_app_id(app_id)) return std::unexpected(std::string("Invalid app id"));
        if (entry)
            if (auto installed = install(*entry); !installed)
                platform::log::warn(TARGET, "Could not install the Wayland shortcut portal desktop entry: {}",
                                    installed.error());
        // A sandboxed process fills the cell without calling the registry, because its id comes
        // from the sandbox.
        if (runs_sandboxed()) return std::monostate{};
        if (auto done = platform::portal::register_host_app(std::string(app_id)); !done)
            return std::unexpected(done.error());
        return std::monostate{};
    });
    if (!registered) return std::unexpected(registered.error());
    return {};
}

}  // namespace utils::push_to_talk::linux::portal_identity
