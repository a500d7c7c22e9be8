/*
 * Pastes text into the window that had the focus when save_foreground_window ran. That call stores
 * a CapturedTarget; inject_text later puts the text on the clipboard, takes the target out of its
 * slot, asks the window manager to activate the window, waits for that and sends Ctrl+V. On X11
 * the keys go through XTEST or else xdotool, on Wayland through XWayland, and where no paste is
 * possible there the text stays on the clipboard. The target, the kept XTEST connection and the
 * clipboard owner outlive a call, and each has its own mutex. Clipboard helpers run as child
 * processes under a deadline.
 */
#include "injection/linux.h"

#include <xcb/xtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "audio/system_mute.h"
#include "platform/clipboard/x11_check.h"
#include "platform/clipboard/x11_connection.h"
#include "platform/clipboard/x11_owner.h"
#include "platform/log/log.h"
#include "platform/unicode/text.h"
#include "platform/util/text.h"

extern char **environ;

namespace injection {

namespace {

// A helper that exits without reading all of its input, or an X server that
// closed the clipboard owner's connection, must not end the program: while
// this lives, a write to the closed pipe or socket fails with EPIPE instead
// of raising SIGPIPE on this thread.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        // Read before the signal is blocked, so the destructor can tell a SIGPIPE that was already
        // waiting from one raised in this scope.
        was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeBlocked() {
        // Drops the SIGPIPE our own writes raised, never one that was
        // already waiting.
        sigset_t pending;
        sigemptyset(&pending);
        // The drain comes before the old mask is restored, because a SIGPIPE still pending would
        // be delivered the moment it is unblocked.
        if (!was_pending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            // A zero timeout makes sigtimedwait poll, so it returns at once even if the signal is
            // no longer there; the loop repeats only when another signal interrupts it.
            const timespec now{};
            while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked &) = delete;
    SigpipeBlocked &operator=(const SigpipeBlocked &) = delete;

private:
    sigset_t pipe_;
    // This is the mask of the thread that built the object, so the object must be destroyed on
    // that same thread.
    sigset_t previous_;
    bool was_pending_ = false;
};

}  // namespace

}  // namespace injection

namespace injection::linux {

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::injection::linux";
constexpr uint32_t KEYSYM_CONTROL_L = 0xFFE3;
constexpr uint32_t KEYSYM_V = 0x76;
constexpr auto CLIPBOARD_PAUSE = std::chrono::milliseconds(15);
constexpr auto HELPER_TIMEOUT = std::chrono::milliseconds(2000);
constexpr auto ACTIVATION_TIMEOUT = std::chrono::milliseconds(300);
constexpr auto SELECTION_WAIT = std::chrono::milliseconds(1000);
// How long the clipboard gets to hand out the copied text before a paste on
// X11: as long as the helper got to take it.
constexpr auto CLIPBOARD_CONFIRM_WAIT = HELPER_TIMEOUT;

// Held just to move the target in or out or to read its pid, not during X requests, which may wait
// for the server.
std::mutex saved_target_mutex;
std::optional<CapturedTarget> saved_target;
// Held for the whole key sequence of an XWayland paste, so two pastes cannot mix their key events.
std::mutex xtest_mutex;
// Opened by the first XWayland paste that needs it and kept for later ones; a failed paste drops
// it.
Connection xtest_connection;
std::mutex clipboard_owner_mutex;
std::unique_ptr<platform::clipboard::X11ClipboardOwner> clipboard_owner;
// Atomic because the test hook sets it without taking the owner's mutex. It is read when a new
// owner has to be made, so an existing working owner is not affected.
std::atomic<bool> owned_clipboard_refused{false};

// xcb_connect gives back an object even when connecting fails, so failure shows in its error
// state; callers get null instead.
Connection connect_display() {
    Connection connection(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(connection.get())) return nullptr;
    return connection;
}

std::string x_error_text(const xcb_generic_error_t *error) {
    return "X error " + std::to_string(error->error_code) + " (major opcode " + std::to_string(error->major_code) + ")";
}

// Waits for the server's verdict on the key event, so a refused event is known before the next one
// is sent. The error object belongs to the caller and is freed here.
std::expected<void, std::string> fake_key(xcb_connection_t *connection, uint8_t type, xcb_keycode_t keycode) {
    auto cookie = xcb_test_fake_input_checked(connection, type, keycode, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    if (xcb_generic_error_t *error = xcb_request_check(connection, cookie)) {
        std::string text = x_error_text(error);
        std::free(error);
        return std::unexpected(text);
    }
    // xcb_request_check also returns null when the connection is lost, so a null alone does not
    // prove that the key was sent.
    if (xcb_connection_has_error(connection)) return std::unexpected("X connection broken while sending a key");
    return {};
}

struct KeyPair {
    xcb_keycode_t control;
    xcb_keycode_t v;
};

std::optional<KeyPair> paste_keys(xcb_connection_t *connection) {
    const xcb_setup_t *setup = xcb_get_setup(connection);
    const int min = setup->min_keycode, max = setup->max_keycode;
    // The count travels in one byte, so a range of 256 keycodes cannot be asked for; the usual
    // range 8 to 255 gives 248.
    if (max < min || max - min + 1 >= 256) return std::nullopt;
    const int count = max - min + 1;
    auto cookie = xcb_get_keyboard_mapping(connection, static_cast<xcb_keycode_t>(min), static_cast<uint8_t>(count));
    xcb_get_keyboard_mapping_reply_t *reply = xcb_get_keyboard_mapping_reply(connection, cookie, nullptr);
    if (!reply) return std::nullopt;
    std::optional<KeyPair> keys;
    const int per = reply->keysyms_per_keycode;
    // keycode_for indexes the table without looking at its length, so a reply shorter than count
    // rows must not reach it.
    if (per > 0 && xcb_get_keyboard_mapping_keysyms_length(reply) >= per * count) {
        const uint32_t *keysyms = xcb_get_keyboard_mapping_keysyms(reply);
        auto control = keycode_for(keysyms, per, static_cast<xcb_keycode_t>(min), count, KEYSYM_CONTROL_L);
        auto v = keycode_for(keysyms, per, static_cast<xcb_keycode_t>(min), count, KEYSYM_V);
        if (control && v) keys = KeyPair{*control, *v};
    }
    // The keysyms lie inside the reply, so it is freed after both lookups.
    std::free(reply);
    return keys;
}

// The X11 session's synthetic keyboard: XTEST on a connection of its own
// with the paste keys looked up once.
struct SyntheticKeyboard {
    Connection connection;
    KeyPair keys;

    static std::optional<SyntheticKeyboard> create() {
        Connection connection = connect_display();
        if (!connection) return std::nullopt;
        // The extension data is cached by the connection and belongs to it, so it is not freed
        // here.
        const xcb_query_extension_reply_t *xtest = xcb_get_extension_data(connection.get(), &xcb_test_id);
        if (!xtest || !xtest->present) return std::nullopt;
        auto keys = paste_keys(connection.get());
        if (!keys) return std::nullopt;
        return SyntheticKeyboard{std::move(connection), *keys};
    }
};

std::optional<CapturedTarget> take_saved_target() {
    std::lock_guard lock(saved_target_mutex);
    std::optional<CapturedTarget> target = std::move(saved_target);
    // A moved-from optional still holds a value; without the reset the next call would get a
    // target whose contents have been moved away.
    saved_target.reset();
    return target;
}

// Checks validity first, since the active window id alone could belong to a window that reused it.
// A property that cannot be read compares unequal and counts as not yet active.
bool activation_confirmed(CapturedTarget &target) {
    return target.valid() &&
           property_u32(target.connection.get(), target.root, target.net_active_window, XCB_ATOM_WINDOW) == target.window;
}

std::expected<InjectOutcome, std::string> paste_x11(CapturedTarget &target) {
    std::optional<SyntheticKeyboard> keyboard;
    // An exception while setting up the keyboard is treated like a missing XTEST: the xdotool path
    // below is tried.
    try {
        keyboard = SyntheticKeyboard::create();
    } catch (...) {
        keyboard.reset();
    }
    if (keyboard) {
        // Checked after the setup, whose server round trips give the focus time to move away.
        if (!target.foreground()) return InjectOutcome::ForegroundRestoreFailed;
        xcb_connection_t *connection = keyboard->connection.get();
        if (auto pressed = fake_key(connection, XCB_KEY_PRESS, keyboard->keys.control); !pressed)
            return std::unexpected(pressed.error());
        auto clicked = fake_key(connection, XCB_KEY_PRESS, keyboard->keys.v);
        if (clicked) clicked = fake_key(connection, XCB_KEY_RELEASE, keyboard->keys.v);
        // Sent even when the V key failed, since Control would otherwise stay pressed for the
        // whole session.
        auto released = fake_key(connection, XCB_KEY_RELEASE, keyboard->keys.control);
        if (!clicked) return std::unexpected(clicked.error());
        if (!released) return std::unexpected(released.error());
        return InjectOutcome::Pasted;
    }
    // Without xdotool no keystroke can be sent, and the result is the same as for a lost focus.
    if (!has_command("xdotool") || !target.foreground()) return InjectOutcome::ForegroundRestoreFailed;
    // With --clearmodifiers, modifier keys the user still holds down do not change the shortcut.
    auto run = audio::system_mute::linux::command_output_with_timeout({"xdotool", {"key", "--clearmodifiers", "ctrl+v"}, true});
    if (!run) return std::unexpected(run.error());
    // The text is already on the clipboard, so a failing xdotool is reported as clipboard only
    // rather than as an error.
    return run->success() ? InjectOutcome::Pasted : InjectOutcome::ClipboardOnly;
}

std::expected<InjectOutcome, std::string> paste_xwayland(CapturedTarget &target) {
    // The keymap is read again for each paste, so a changed layout is noticed even though the
    // sending connection is kept.
    auto keys = paste_keys(target.connection.get());
    if (!keys) {
        platform::log::info(TARGET, "XWayland keymap has no Control/V key; text left on the clipboard");
        return InjectOutcome::ClipboardOnly;
    }
    std::lock_guard lock(xtest_mutex);
    if (!xtest_connection) {
        xtest_connection = connect_display();
        if (!xtest_connection) {
            platform::log::info(TARGET, "No XTEST connection to XWayland; text left on the clipboard");
            return InjectOutcome::ClipboardOnly;
        }
    }
    // Checked after the lock and a possible connect, both of which can take time in which the
    // focus changes.
    if (!target.foreground()) return InjectOutcome::ForegroundRestoreFailed;
    auto sent = send_paste(xtest_connection.get(), keys->control, keys->v);
    if (!sent) {
        // Dropped so that the next paste connects again instead of reusing a connection that just
        // failed.
        xtest_connection.reset();
        platform::log::info(TARGET, "XWayland paste failed ({}); text left on the clipboard", sent.error());
        return InjectOutcome::ClipboardOnly;
    }
    return InjectOutcome::Pasted;
}

// Succeeds when the helper took the whole text and exited with 0 within HELPER_TIMEOUT. The
// helper's background child may go on serving the text afterwards.
std::expected<void, std::string> run_helper(const std::string &program, const std::vector<std::string> &args,
                                            std::string_view text) {
    auto child = clipboard_helper::spawn(program, args);
    if (!child) return std::unexpected(child.error());
    return clipboard_helper::write_stdin_with_timeout(*child, text, HELPER_TIMEOUT);
}

// wl-copy's parent exits once it has forked the child that serves the text, before that child
// has offered it to the compositor: a paste sent at once can insert what the clipboard held
// before. Wait until the compositor hands out this text; past the bound go on as before.
void await_wayland_selection(std::string_view text) {
    if (!has_command("wl-paste")) return;
    const auto until = std::chrono::steady_clock::now() + SELECTION_WAIT;
    while (true) {
        // Without --no-newline, wl-paste may append a line break and the comparison with the text
        // would fail.
        auto shown = audio::system_mute::linux::command_output_with_timeout({"wl-paste", {"--no-newline"}}, HELPER_TIMEOUT);
        if (shown && shown->success() && shown->stdout_bytes == text) return;
        // Tested after a look at the clipboard, so at least one comparison is made. A single
        // wl-paste run has its own limit of 2000 ms, so the bound applies between runs.
        if (std::chrono::steady_clock::now() >= until) {
            platform::log::warn(TARGET, "The Wayland clipboard did not offer the copied text within {} ms",
                                SELECTION_WAIT.count());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The window of the program's own owner when it took the text.
std::optional<uint32_t> try_owned_clipboard(std::string_view text) {
    // Held through the pause until the window is read, so release_owned_clipboard cannot take the
    // owner away in between.
    std::lock_guard lock(clipboard_owner_mutex);
    const SigpipeBlocked quiet_pipe;
    if (!set_owned_clipboard(clipboard_owner, std::string(text))) return std::nullopt;
    std::this_thread::sleep_for(CLIPBOARD_PAUSE);
    return clipboard_owner->window();
}

// Which provider took the copied text: the program's own owner (its window)
// or a helper.
struct Copied {
    std::optional<uint32_t> own_window;
};

std::expected<Copied, std::string> copy_text(std::string_view text) {
    // Empty text counts as copied and leaves the clipboard as it was.
    if (text.empty()) return Copied{};
    const DisplayServer server = detect_display_server();
    platform::log::info(TARGET, "Copying text to Linux clipboard ({}): {} chars", debug_text(server),
                        platform::unicode::scalar_count(text));
    // The order of providers differs by session: Wayland tries wl-copy first and the program's own
    // X11 owner second, X11 tries its own owner first and xclip second. A failed provider is not
    // an error while another is left to try.
    if (server == DisplayServer::wayland) {
        // Typed as text: left to guess, wl-copy asks xdg-mime (a shell script that takes much of the
        // helper's time limit on a busy machine) and offers dictated words such as "%PDF-1.4 …" as
        // application/pdf alone, which no text field pastes.
        if (has_command("wl-copy") && run_helper("wl-copy", {"--type", "text/plain;charset=utf-8"}, text)) {
            await_wayland_selection(text);
            return Copied{};
        }
        if (auto window = try_owned_clipboard(text)) return Copied{window};
    } else {
        if (auto window = try_owned_clipboard(text)) return Copied{window};
        if (has_command("xclip") && run_helper("xclip", {"-selection", "clipboard"}, text)) return Copied{};
    }
    return std::unexpected("could not copy text to the " + std::string(debug_text(server)) +
                           " clipboard (no working clipboard provider)");
}

// Whether CLIPBOARD hands out the copied text from the one who took it: the
// program's own owner, or after the helper any owner but the one CLIPBOARD
// had before (the helper's background child may take it only now). Another
// program's text is never pasted in place of the dictation.
bool clipboard_confirmed(platform::clipboard::X11ClipboardCheck *check, uint32_t owner_before, const Copied &copied,
                         std::string_view text) {
    // If window A owned CLIPBOARD before xclip ran, A is still refused afterwards and a new owner
    // B is accepted; for the program's own copy, its exact window is required.
    auto taken_by_provider = [&](uint32_t owner) {
        return copied.own_window ? owner == *copied.own_window : owner != owner_before;
    };
    // A check that could not be opened counts as unconfirmed, so nothing is pasted.
    if (check && check->holds(text, taken_by_provider, std::chrono::steady_clock::now() + CLIPBOARD_CONFIRM_WAIT))
        return true;
    platform::log::info(TARGET, "The X11 clipboard did not hand out the copied text; nothing pasted");
    return false;
}

}  // namespace

std::string_view debug_text(DisplayServer server) { return server == DisplayServer::wayland ? "Wayland" : "X11"; }

// XDG_SESSION_TYPE decides when it names one of the two servers in any letter case. Another value,
// such as "tty", falls through to WAYLAND_DISPLAY, whose mere presence means Wayland.
DisplayServer detect_display_server() {
    if (const char *session = std::getenv("XDG_SESSION_TYPE")) {
        const std::string kind = platform::util::ascii_lower(session);
        if (kind == "x11") return DisplayServer::x11;
        if (kind == "wayland") return DisplayServer::wayland;
    }
    return std::getenv("WAYLAND_DISPLAY") ? DisplayServer::wayland : DisplayServer::x11;
}

bool has_command(std::string_view name) {
    const char *path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest = path;
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        // An empty PATH entry stands for the current directory: "/usr/bin::/bin" is searched as
        // /usr/bin, the current directory, then /bin.
        const std::string candidate = entry.empty() ? std::string(name) : std::string(entry) + "/" + std::string(name);
        struct stat info {};
        // Accepts a regular file with an execute bit for owner, group or others; stat follows
        // symbolic links, so a link to a program counts.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111)) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// Looks at the environment and PATH without opening a connection, so a true result does not
// promise that a copy or paste will succeed.
bool check_injection_tools() {
    if (detect_display_server() == DisplayServer::x11) return std::getenv("DISPLAY") != nullptr;
    return has_command("wl-copy") || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

std::optional<uint32_t> property_u32(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type) {
    // Asks for a single 32-bit unit from the start of the property, without deleting it.
    auto cookie = xcb_get_property(connection, 0, window, property, type, 0, 1);
    xcb_generic_error_t *error = nullptr;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, cookie, &error);
    std::free(error);
    if (!reply) return std::nullopt;
    std::optional<uint32_t> value;
    // A missing property comes back with format 0 and one of another type without a value, so
    // neither is read as a number.
    if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        value = *static_cast<const uint32_t *>(xcb_get_property_value(reply));
    std::free(reply);
    return value;
}

bool CapturedTarget::valid() {
    xcb_connection_t *c = connection.get();
    bool ok = true;
    xcb_generic_error_t *error = nullptr;
    xcb_get_window_attributes_reply_t *attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &error);
    // An unmapped window, or one with an unmapped ancestor, is not viewable and fails here.
    if (!attributes || error || attributes->map_state != XCB_MAP_STATE_VIEWABLE) ok = false;
    std::free(attributes);
    std::free(error);
    // Reads the queued events for the DestroyNotify that save_foreground_window subscribed to. The
    // flag stays set, so a window id reused later cannot make the target valid again. The mask
    // 0x7f strips the bit that marks events sent by other clients.
    while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_DESTROY_NOTIFY && reinterpret_cast<xcb_destroy_notify_event_t *>(event)->window == window)
            destroyed = true;
        std::free(event);
    }
    if (xcb_connection_has_error(c)) ok = false;
    if (!ok || destroyed) return false;
    // The pid must match the captured one, so a window of another program under the same id is
    // refused; an unreadable pid compares unequal.
    return property_u32(c, window, net_wm_pid, XCB_ATOM_CARDINAL) == pid;
}

bool CapturedTarget::foreground() {
    return valid() && property_u32(connection.get(), root, net_active_window, XCB_ATOM_WINDOW) == window;
}

// Stores whatever the capture yields, even nothing, so a failed capture also clears an older
// target instead of leaving it for the next paste.
void save_foreground_window() {
    auto capture = []() -> std::optional<CapturedTarget> {
        if (detect_display_server() == DisplayServer::wayland) {
            const char *display = std::getenv("DISPLAY");
            const char *backend = std::getenv("GDK_BACKEND");
            // In a Wayland session a window is captured only when DISPLAY is set and GDK_BACKEND
            // starts with x11; otherwise inject_text later leaves the text on the clipboard.
            if (!display || !*display || !backend || !std::string_view(backend).starts_with("x11")) return std::nullopt;
        }
        CapturedTarget target;
        target.connection = connect_display();
        if (!target.connection) return std::nullopt;
        xcb_connection_t *c = target.connection.get();
        target.root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        target.net_active_window = platform::clipboard::intern(c, "_NET_ACTIVE_WINDOW");
        target.net_wm_pid = platform::clipboard::intern(c, "_NET_WM_PID");
        if (!target.net_active_window || !target.net_wm_pid) return std::nullopt;
        auto active = property_u32(c, target.root, target.net_active_window, XCB_ATOM_WINDOW);
        if (!active || *active == 0) return std::nullopt;
        target.window = *active;
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // Subscribes before the pid and the focus are read, so a window destroyed from this point
        // on leaves an event for valid() to find.
        if (xcb_generic_error_t *error =
                xcb_request_check(c, xcb_change_window_attributes_checked(c, target.window, XCB_CW_EVENT_MASK, &mask))) {
            std::free(error);
            return std::nullopt;
        }
        auto pid = property_u32(c, target.window, target.net_wm_pid, XCB_ATOM_CARDINAL);
        // A window of this program itself is no destination, and without a pid valid() could not
        // recognise the window later.
        if (!pid || *pid == 0 || *pid == static_cast<uint32_t>(::getpid())) return std::nullopt;
        target.pid = *pid;
        // The focus may have moved during the requests above, so it is confirmed once more before
        // the target is stored.
        if (!target.foreground()) return std::nullopt;
        return target;
    };
    std::optional<CapturedTarget> target = capture();
    std::lock_guard lock(saved_target_mutex);
    saved_target = std::move(target);
}

// Reads the pid without using up the target, so a later paste still finds it. The lock is released
// before the file is read.
std::optional<std::string> captured_application_id() {
    uint32_t pid = 0;
    {
        std::lock_guard lock(saved_target_mutex);
        if (!saved_target) return std::nullopt;
        pid = saved_target->pid;
    }
    // The kernel keeps this name to 15 characters, so a longer program name arrives cut, and it
    // ends in a line break that the trim removes.
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    if (!file) return std::nullopt;
    std::stringstream contents;
    contents << file.rdbuf();
    std::string name(platform::util::trim(contents.str()));
    if (name.empty() || name.size() > 255) return std::nullopt;
    return name;
}

// Takes no lock itself: try_owned_clipboard holds the owner's mutex around the call.
std::expected<void, std::string> set_owned_clipboard(std::unique_ptr<platform::clipboard::X11ClipboardOwner> &owner,
                                                     std::string text) {
    // An owner whose X connection is lost (the server was restarted, or
    // closed the connection) is made again on a new one; so is one that
    // learns of the loss only while taking CLIPBOARD, once.
    for (int attempt = 0;; ++attempt) {
        if (owner && owner->broken()) {
            platform::log::info(TARGET, "The clipboard owner lost its X connection; connecting again");
            owner.reset();
        }
        if (!owner) {
            if (owned_clipboard_refused) return std::unexpected("the clipboard owner is refused for a test");
            auto created = platform::clipboard::X11ClipboardOwner::create();
            if (!created) return std::unexpected(created.error());
            owner = std::move(*created);
        }
        auto set = owner->set_text(text);
        // A failure on a working connection is returned at once. If the first attempt breaks the
        // connection, the loop makes a new owner and tries again, and the second result is final.
        if (set || !owner->broken() || attempt == 1) return set;
    }
}

// Moves the owner out under the lock and destroys it after the lock is released, so its teardown
// does not hold up other users of the mutex.
void release_owned_clipboard() {
    std::unique_ptr<platform::clipboard::X11ClipboardOwner> released;
    {
        std::lock_guard lock(clipboard_owner_mutex);
        released = std::move(clipboard_owner);
    }
}

std::expected<void, std::string> copy_to_clipboard(std::string_view text) {
    auto copied = copy_text(text);
    if (!copied) return std::unexpected(copied.error());
    return {};
}

// If the Control press succeeds, the other three events are sent whatever happens to them, so that
// a failed V does not leave a key pressed. The first error in sending order is the one returned.
std::expected<void, std::string> send_paste(xcb_connection_t *connection, xcb_keycode_t control, xcb_keycode_t v) {
    if (auto pressed = fake_key(connection, XCB_KEY_PRESS, control); !pressed) return pressed;
    auto v_press = fake_key(connection, XCB_KEY_PRESS, v);
    auto v_release = fake_key(connection, XCB_KEY_RELEASE, v);
    auto control_release = fake_key(connection, XCB_KEY_RELEASE, control);
    if (!v_press) return v_press;
    if (!v_release) return v_release;
    return control_release;
}

std::optional<xcb_keycode_t> keycode_for(const uint32_t *keysyms, int keysyms_per_keycode, xcb_keycode_t min_keycode,
                                         int keycode_count, uint32_t keysym) {
    auto in_column = [&](int column) -> std::optional<xcb_keycode_t> {
        if (column >= keysyms_per_keycode) return std::nullopt;
        for (int i = 0; i < keycode_count; ++i) {
            // The table has one row per keycode: with 4 keysyms per row and a minimum of 8, row 47
            // starts at index 188 and stands for keycode 55.
            if (keysyms[i * keysyms_per_keycode + column] != keysym) continue;
            const int keycode = min_keycode + i;
            if (keycode > 255) return std::nullopt;
            return static_cast<xcb_keycode_t>(keycode);
        }
        return std::nullopt;
    };
    if (auto found = in_column(0)) return found;
    // Columns 0 and 2 are the unshifted keysyms of the first and second keyboard group. The
    // shifted columns are left out, because a match there would need Shift as well.
    return in_column(2);
}

std::expected<InjectOutcome, std::string> inject_text(std::string_view text) {
    // Returns before the saved target is taken, so an empty text does not use it up.
    if (text.empty()) return InjectOutcome::Pasted;
    const DisplayServer server = detect_display_server();
    // Opened before the copy, to know whom a helper's owner replaces.
    std::unique_ptr<platform::clipboard::X11ClipboardCheck> check;
    uint32_t owner_before = XCB_WINDOW_NONE;
    if (server == DisplayServer::x11) {
        if (auto opened = platform::clipboard::X11ClipboardCheck::open()) {
            check = std::move(*opened);
            owner_before = check->owner();
        }
    }
    auto copied = copy_text(text);
    if (!copied) return std::unexpected(copied.error());
    // Taken after the copy, so a failed copy leaves the target in place. From here on it is used
    // up whatever the outcome, and another paste needs a new capture.
    std::optional<CapturedTarget> target = take_saved_target();
    if (!target) {
        if (server == DisplayServer::x11) return InjectOutcome::ForegroundRestoreFailed;
        platform::log::info(TARGET, "No XWayland destination was captured; text left on the clipboard");
        return InjectOutcome::ClipboardOnly;
    }
    if (!target->valid()) return InjectOutcome::ForegroundRestoreFailed;

    xcb_connection_t *c = target->connection.get();
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = target->window;
    message.type = target->net_active_window;
    message.data.data32[0] = 2;  // source indication: pager
    // Window managers listen for this request on the root window with the substructure masks, so
    // it goes there and names the target inside the message.
    auto sent = xcb_send_event_checked(c, 0, target->root,
                                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                       reinterpret_cast<const char *>(&message));
    if (xcb_generic_error_t *error = xcb_request_check(c, sent)) {
        std::free(error);
        return InjectOutcome::ForegroundRestoreFailed;
    }
    if (xcb_flush(c) <= 0) return InjectOutcome::ForegroundRestoreFailed;
    const auto flushed = std::chrono::steady_clock::now();
    // The server accepting the message does not mean the window manager has acted on it, so the
    // active window is polled every 10 ms for up to 300 ms.
    while (!activation_confirmed(*target)) {
        if (std::chrono::steady_clock::now() - flushed >= ACTIVATION_TIMEOUT) return InjectOutcome::ForegroundRestoreFailed;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The check below applies to X11 alone; in a Wayland session none was opened.
    if (server == DisplayServer::wayland) return paste_xwayland(*target);
    // After the activation and right before the keystroke path: whatever
    // CLIPBOARD holds is what the keystroke pastes.
    if (!clipboard_confirmed(check.get(), owner_before, *copied, text)) return InjectOutcome::ForegroundRestoreFailed;
    return paste_x11(*target);
}

namespace testing {

void refuse_owned_clipboard(bool refuse) { owned_clipboard_refused = refuse; }

}  // namespace testing

}  // namespace injection::linux

namespace injection::clipboard_helper {

namespace {

// Both fields are set to -1, so a second call does nothing. SIGKILL cannot be caught, which lets
// the blocking wait end, and the wait is needed to keep the child from staying a zombie.
void kill_and_reap(Child &child) {
    if (child.stdin_fd >= 0) ::close(child.stdin_fd);
    child.stdin_fd = -1;
    // The pid must be positive here, as kill with -1 would signal every process this user may
    // signal.
    if (child.pid > 0) {
        ::kill(child.pid, SIGKILL);
        while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    child.pid = -1;
}

std::string timeout_text(std::chrono::milliseconds timeout) {
    return "clipboard helper timed out after " + std::to_string(timeout.count()) + "ms";
}

}  // namespace

// The parent closes its read end after the start, so a write fails once no reader is left. On
// success the caller owns the write end and must reap the pid, which write_stdin_with_timeout
// does.
std::expected<Child, std::string> spawn(const std::string &program, const std::vector<std::string> &args) {
    int pipe_fds[2];
    // With O_CLOEXEC the helper does not inherit the write end; if it did, it would hold its own
    // input open and not see the end of the text.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("cannot create a pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on stdin does not carry the close-on-exec flag, so it is the one pipe end the
    // helper keeps.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, which is why the message
    // below uses the returned value.
    const int failed = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    if (failed) {
        ::close(pipe_fds[1]);
        return std::unexpected("cannot start " + program + ": " + std::strerror(failed));
    }
    return Child{pid, pipe_fds[1]};
}

// One deadline covers both the writing and the wait for the exit. Failures before the child is
// reaped go through fail, which kills it, so no helper is left running after an error.
std::expected<void, std::string> write_stdin_with_timeout(Child &child, std::string_view bytes,
                                                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        kill_and_reap(child);
        return std::unexpected(std::move(text));
    };
    auto pause = [&] {
        const auto left = deadline - std::chrono::steady_clock::now();
        // Sleeps no longer than the time left, so the deadline is noticed promptly.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), left));
    };
    if (child.stdin_fd < 0) return fail("clipboard helper stdin unavailable");
    // On a blocking pipe a helper that stops reading would hold the write for as long as it liked,
    // past the deadline.
    const int flags = ::fcntl(child.stdin_fd, F_GETFL);
    if (flags < 0 || ::fcntl(child.stdin_fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return fail(std::string("cannot make the clipboard helper's stdin non-blocking: ") + std::strerror(errno));
    size_t written = 0;
    const SigpipeBlocked quiet_pipe;
    while (written < bytes.size()) {
        if (std::chrono::steady_clock::now() >= deadline) return fail(timeout_text(timeout));
        const ssize_t n = ::write(child.stdin_fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            // A pipe may take part of a long text; the next round goes on from the first byte not
            // yet written.
            written += static_cast<size_t>(n);
        } else if (n == 0) {
            return fail("failed to write whole buffer to the clipboard helper");
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pause();
        } else {
            return fail(std::string("cannot write to the clipboard helper: ") + std::strerror(errno));
        }
    }
    ::close(child.stdin_fd);
    // Closing the pipe is what tells the helper that the text is complete, so it has to come
    // before the wait for its exit.
    child.stdin_fd = -1;
    while (true) {
        if (std::chrono::steady_clock::now() >= deadline) return fail(timeout_text(timeout));
        int status = 0;
        // WNOHANG returns at once while the helper still runs, which keeps the deadline in force.
        const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            // The child is reaped, so its pid may be given to another process and must not be
            // signalled later.
            child.pid = -1;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            audio::system_mute::linux::CommandOutput output;
            output.status = status;
            return std::unexpected("clipboard helper exited " + output.status_text());
        }
        if (done < 0 && errno != EINTR) return fail(std::string("cannot wait for the clipboard helper: ") + std::strerror(errno));
        pause();
    }
}

}  // namespace injection::clipboard_helper
