// Text injection on Linux: remember the active X11 window when a take
// begins, put the finished text on the clipboard, and paste it with a
// synthetic Control+V once that window is confirmed and re-activated. On a
// Wayland session only XWayland windows can be targeted, and only when the
// program itself runs on the X11 backend. All functions block; callers run
// them on the blocking pool.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform::clipboard {
class X11ClipboardOwner;
}

namespace injection {

enum class InjectOutcome { ForegroundRestoreFailed, ClipboardOnly, Pasted };

}  // namespace injection

namespace injection::linux {

enum class DisplayServer { wayland, x11 };
// "Wayland" or "X11", as log and error texts show it.
std::string_view debug_text(DisplayServer server);

// XDG_SESSION_TYPE ("x11" or "wayland", any case) decides; when it is unset
// or says something else, a set WAYLAND_DISPLAY means Wayland, else X11.
DisplayServer detect_display_server();

// Whether an executable regular file of that name is on PATH (an empty
// entry stands for the current directory).
bool has_command(std::string_view name);
// Whether clipboard delivery can work at all on this session.
bool check_injection_tools();

struct ConnectionDeleter {
    void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// The first 32-bit value of a window property of that type; none on any
// error, another format or an empty value.
std::optional<uint32_t> property_u32(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type);

// The window that was active when the take began, with the connection on
// which it was found (closed when the target is dropped).
struct CapturedTarget {
    Connection connection;
    xcb_window_t root = 0;
    xcb_window_t window = 0;
    uint32_t pid = 0;
    xcb_atom_t net_active_window = 0;
    xcb_atom_t net_wm_pid = 0;
    bool destroyed = false;

    // Still mapped, not destroyed, and owned by the same process.
    bool valid();
    // Valid and the active window.
    bool foreground();
};

// Captures the active window as the paste target of the next injection,
// or clears the remembered target.
void save_foreground_window();
// The process name of the remembered window; none while nothing is.
std::optional<std::string> captured_application_id();

std::expected<void, std::string> copy_to_clipboard(std::string_view text);
// On X11 the paste keystroke is sent only once CLIPBOARD is seen handing out
// the text from the provider that took it (within 2 s); otherwise nothing
// is pasted and the outcome is ForegroundRestoreFailed, as for a lost
// target.
std::expected<InjectOutcome, std::string> inject_text(std::string_view text);

// Control press, V press, V release, Control release as XTEST requests,
// each checked; Control is released whatever happened to V.
std::expected<void, std::string> send_paste(xcb_connection_t *connection, xcb_keycode_t control, xcb_keycode_t v);

// Makes the owner when there is none, or again when its X connection is
// lost, then takes CLIPBOARD with the text.
std::expected<void, std::string> set_owned_clipboard(std::unique_ptr<platform::clipboard::X11ClipboardOwner> &owner,
                                                     std::string text);

// Part of the program's exit: the program's own clipboard owner (taken by
// the first copy on X11) lets the selection go and its thread ends, as it
// would when the process ends.
void release_owned_clipboard();

// Seams for tests; the shipped program sets none of them.
namespace testing {
// While refused, the program's own clipboard owner cannot be made (as when
// no X connection can be had for it): copies fall to the helper. An owner
// already made is still used; release_owned_clipboard drops it.
void refuse_owned_clipboard(bool refuse);
}  // namespace testing

// The keycode whose column 0 holds the keysym, else (with at least three
// columns) whose column 2 does; keycodes above 255 do not count.
std::optional<xcb_keycode_t> keycode_for(const uint32_t *keysyms, int keysyms_per_keycode, xcb_keycode_t min_keycode,
                                         int keycode_count, uint32_t keysym);

}  // namespace injection::linux

namespace injection::clipboard_helper {

// A started clipboard program with its standard input piped.
struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;
};

// Starts the program (looked up on PATH) with a piped standard input and
// its output streams on the null device.
std::expected<Child, std::string> spawn(const std::string &program, const std::vector<std::string> &args);

// Writes the bytes, closes standard input and waits for a zero exit, all
// within the time-out counted from the call; on any failure the child is
// killed and reaped.
std::expected<void, std::string> write_stdin_with_timeout(Child &child, std::string_view bytes,
                                                          std::chrono::milliseconds timeout);

}  // namespace injection::clipboard_helper

namespace injection {

inline void save_foreground_window() { linux::save_foreground_window(); }
inline bool is_available() { return linux::check_injection_tools(); }

}  // namespace injection
