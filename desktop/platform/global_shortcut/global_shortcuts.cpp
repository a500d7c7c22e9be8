/*
 * Grabs keys on the X11 root window and reports their presses and releases to a handler. The first
 * registration opens the connection, reads the keyboard map and starts the event thread;
 * registering then turns a shortcut into keycodes and a modifier mask and asks the server for the
 * grabs. The thread matches arriving presses against the grab list and remembers held keys until
 * their release. A mutex guards the list, and a pipe wakes the thread when it should stop or when
 * events may already lie in xcb's queue.
 */
#include "platform/global_shortcut/global_shortcuts.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "platform/runtime/thread_group.h"
#include "platform/util/text.h"

namespace platform::global_shortcut {
namespace {

constexpr std::uint8_t BAD_ACCESS = 10;

// The same reading of the session as the rest of the program: the session
// type when it names one, else a Wayland socket means Wayland.
bool wayland_session() {
    const char *session = std::getenv("XDG_SESSION_TYPE");
    const std::string type = platform::util::ascii_lower(session ? session : "");
    if (type == "x11") return false;
    if (type == "wayland") return true;
    return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// One registered shortcut as the server knows it: the keycodes that produce its key and the mask
// without the lock bits, which lock_variants adds.
struct Grab {
    Shortcut shortcut;
    std::vector<xcb_keycode_t> keycodes;
    std::uint16_t mask = 0;
};

}  // namespace

struct GlobalShortcuts::Impl {
    Handler handler;
    Dispatcher dispatch;

    mutable std::mutex mutex;  // everything below but the event thread's own state
    xcb_connection_t *conn = nullptr;
    xcb_window_t root = 0;
    std::uint16_t alt_mask = XCB_MOD_MASK_1;
    std::uint16_t meta_mask = XCB_MOD_MASK_4;
    std::uint16_t num_mask = XCB_MOD_MASK_2;
    xcb_keycode_t min_keycode = 0;
    std::uint8_t keysyms_per_keycode = 0;
    std::vector<xcb_keysym_t> keymap;
    std::vector<Grab> grabs;

    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread thread;

    // Event thread only: keys pressed through a grab, until their release.
    std::map<xcb_keycode_t, Shortcut> held;

    // The flag is set before the wake-up so that the woken thread sees it, and the thread is
    // joined before the connection goes, since it reads events from it.
    ~Impl() {
        stopping = true;
        poke();
        if (thread.joinable()) thread.join();
        if (conn) {
            for (const auto &grab : grabs) ungrab(grab);
            xcb_flush(conn);
            xcb_disconnect(conn);
        }
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    // poll watches the socket and cannot see events that xcb has already read into its own queue
    // while another thread waited for a reply; the byte sends run back to that queue. If the pipe
    // is full the byte is dropped, but those already in it wake the thread just as well.
    void poke() {
        if (wake[1] < 0) return;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake[1], &byte, 1);
    }

    // X11 matches a grab's modifiers exactly, so Caps Lock or Num Lock would otherwise hide the
    // shortcut. For Control (4) with Num Lock on Mod2 (16) this gives 4, 6, 20 and 22.
    std::vector<std::uint16_t> lock_variants(std::uint16_t mask) const {
        return {mask, static_cast<std::uint16_t>(mask | XCB_MOD_MASK_LOCK), static_cast<std::uint16_t>(mask | num_mask),
                static_cast<std::uint16_t>(mask | XCB_MOD_MASK_LOCK | num_mask)};
    }

    void ungrab(const Grab &grab) {
        for (xcb_keycode_t code : grab.keycodes)
            for (std::uint16_t m : lock_variants(grab.mask)) xcb_ungrab_key(conn, code, root, m);
    }

    // Waits until the server has carried out every request sent so far, so
    // a key let go is free for other programs when the call returns.
    void sync() {
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        poke();  // the reply may have pulled key events in with it
    }

    std::vector<xcb_keycode_t> keycodes_for(xcb_keysym_t keysym) const {
        std::vector<xcb_keycode_t> codes;
        if (keysyms_per_keycode == 0) return codes;
        for (size_t i = 0; i < keymap.size(); ++i)
            if (keymap[i] == keysym) {
                // The row in the table gives the keycode: with min_keycode 8 and 7 keysyms per
                // keycode, index 212 is row 30, keycode 38. A key can list a keysym in several
                // columns, hence the check for duplicates.
                const auto code = static_cast<xcb_keycode_t>(min_keycode + i / keysyms_per_keycode);
                if (std::ranges::find(codes, code) == codes.end()) codes.push_back(code);
            }
        return codes;
    }

    // Reads the keyboard map and which modifier bits Alt, Super and Num Lock
    // sit on (Mod1, Mod4 and Mod2 on most keyboards).
    void load_keyboard() {
        const xcb_setup_t *setup = xcb_get_setup(conn);
        min_keycode = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto *map = xcb_get_keyboard_mapping_reply(
            conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
        if (map) {
            keysyms_per_keycode = map->keysyms_per_keycode;
            const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map);
            keymap.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
            std::free(map);
        }
        // The modifier reply lists keycodes, so the map read above is needed to tell what each one
        // is. If this reply fails, the default masks stay.
        auto *mods = xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr);
        if (!mods) return;
        const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(mods);
        std::uint16_t alt = 0, meta = 0, num = 0;
        // Row 0 is Shift, row 3 Mod1 and row 6 Mod4, so 1 << row is that modifier's mask: row 6
        // gives 64. Unused places hold keycode 0 and are skipped.
        for (int row = 0; row < 8; ++row)
            for (int k = 0; k < mods->keycodes_per_modifier; ++k) {
                const xcb_keycode_t code = codes[row * mods->keycodes_per_modifier + k];
                if (code == 0 || code < min_keycode || keysyms_per_keycode == 0) continue;
                const size_t base = static_cast<size_t>(code - min_keycode) * keysyms_per_keycode;
                for (size_t s = base; s < base + keysyms_per_keycode && s < keymap.size(); ++s) {
                    const auto bit = static_cast<std::uint16_t>(1u << row);
                    if (keymap[s] == XK_Alt_L || keymap[s] == XK_Alt_R) alt |= bit;
                    if (keymap[s] == XK_Super_L || keymap[s] == XK_Super_R) meta |= bit;
                    if (keymap[s] == XK_Num_Lock) num |= bit;
                }
            }
        std::free(mods);
        if (alt) alt_mask = alt;
        if (meta) meta_mask = meta;
        if (num) num_mask = num;
    }

    // Called with the mutex held. Does nothing when already connected; a lost connection is
    // reported and not reopened.
    std::expected<void, std::string> connect() {
        if (conn) {
            if (xcb_connection_has_error(conn)) return std::unexpected(std::string("the connection to the X display was lost"));
            return {};
        }
        // Asked before DISPLAY, because a Wayland session often has an X server for older
        // programs, where a grab would miss keys typed into Wayland windows.
        if (wayland_session())
            return std::unexpected(std::string(
                "global shortcuts are not available in a Wayland session: only an X11 session lets a program grab keys"));
        if (!std::getenv("DISPLAY"))
            return std::unexpected(std::string("global shortcuts need an X11 display, and DISPLAY is not set"));
        int screen_number = 0;
        xcb_connection_t *c = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return std::unexpected("could not connect to the X display " + std::string(std::getenv("DISPLAY")));
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
        if (!screens.rem) {
            xcb_disconnect(c);
            return std::unexpected(std::string("the X display has no such screen"));
        }
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            xcb_disconnect(c);
            return std::unexpected("could not start the shortcut thread: " + std::string(std::strerror(errno)));
        }
        // Set after the steps that return an error, so a failed attempt leaves conn null and the
        // next registration tries again. The thread starts last, since run uses conn without the
        // mutex.
        conn = c;
        root = screens.data->root;
        load_keyboard();
        thread = runtime::named_thread("global-shortcut", [this] { run(); });
        return {};
    }

    // FUNCTION has no X11 bit and is left out here; register_shortcut refuses it earlier. Control
    // and Alt, with Alt on Mod1, give 4 | 8 = 12.
    std::uint16_t mask_of(std::uint8_t modifiers) const {
        std::uint16_t mask = 0;
        if (modifiers & CONTROL) mask |= XCB_MOD_MASK_CONTROL;
        if (modifiers & SHIFT) mask |= XCB_MOD_MASK_SHIFT;
        if (modifiers & ALT) mask |= alt_mask;
        if (modifiers & META) mask |= meta_mask;
        return mask;
    }

    std::uint16_t relevant_mask() const {
        return static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | alt_mask | meta_mask);
    }

    // Called without the mutex, so the handler may register or remove shortcuts itself. The
    // closure holds copies because the dispatcher may run it later.
    void deliver(const Shortcut &shortcut, ShortcutState state) {
        if (!handler) return;
        auto call = [h = handler, shortcut, state]() { h(shortcut, state); };
        if (dispatch)
            dispatch(std::move(call));
        else
            call();
    }

    void on_press(const xcb_key_press_event_t &event) {
        if (held.contains(event.detail)) return;  // the key repeats while held
        std::optional<Shortcut> hit;
        {
            std::lock_guard lock(mutex);
            // Drops the lock bits and mouse buttons. With the default masks, Control plus Num Lock
            // is 0x14, and 0x14 & 0x4D leaves 0x04, the mask the grab was stored with.
            const std::uint16_t state = event.state & relevant_mask();
            for (const auto &grab : grabs)
                if (grab.mask == state && std::ranges::find(grab.keycodes, event.detail) != grab.keycodes.end()) {
                    hit = grab.shortcut;
                    break;
                }
        }
        // The event may have been waiting while its shortcut was removed.
        if (!hit) return;
        held[event.detail] = *hit;
        deliver(*hit, ShortcutState::pressed);
    }

    // Modifiers are not looked at: for Control+K, Control may be let go before K, and the release
    // still reaches the handler. It does so even if the shortcut was unregistered in the meantime.
    void on_release(const xcb_key_release_event_t &event) {
        const auto it = held.find(event.detail);
        if (it == held.end()) return;
        const Shortcut shortcut = it->second;
        held.erase(it);
        deliver(shortcut, ShortcutState::released);
    }

    // Handles one event; a release followed at once by a press of the same
    // key at the same time is the server's key repeat, not a release.
    void handle(xcb_generic_event_t *event) {
        while (event) {
            xcb_generic_event_t *next = nullptr;
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_KEY_PRESS) {
                on_press(*reinterpret_cast<xcb_key_press_event_t *>(event));
            } else if (type == XCB_KEY_RELEASE) {
                const auto &release = *reinterpret_cast<xcb_key_release_event_t *>(event);
                next = xcb_poll_for_event(conn);
                const auto *press = reinterpret_cast<xcb_key_press_event_t *>(next);
                if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS && press->detail == release.detail &&
                    press->time == release.time) {
                    // The pair is swallowed: the key stays in held, so the handler sees neither a
                    // release nor a new press.
                    std::free(next);
                    next = nullptr;
                } else {
                    on_release(release);
                }
            }
            std::free(event);
            // An event taken while looking ahead is handled next, so it is not lost and the order
            // is kept.
            event = next;
        }
    }

    void run() {
        const int xfd = xcb_get_file_descriptor(conn);
        while (!stopping) {
            while (xcb_generic_event_t *event = xcb_poll_for_event(conn)) handle(event);
            if (xcb_connection_has_error(conn)) return;
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            char buffer[64];
            // Empties the pipe, or poll would return at once from then on. The loop ends because
            // the pipe does not block.
            while (::read(wake[0], buffer, sizeof buffer) > 0) {
            }
        }
    }
};

GlobalShortcuts::GlobalShortcuts(Handler handler, Dispatcher dispatch) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->dispatch = std::move(dispatch);
}

GlobalShortcuts::~GlobalShortcuts() = default;

// The tests that need no display come first, so a duplicate or unknown key fails without opening a
// connection. The mutex is held throughout: a press that arrives just after the grab waits in
// on_press until the list contains it.
std::expected<void, std::string> GlobalShortcuts::register_shortcut(const Shortcut &shortcut) {
    Impl &d = *impl_;
    std::lock_guard lock(d.mutex);
    const std::string name = "'" + shortcut.text() + "'";
    if (std::ranges::any_of(d.grabs, [&](const Grab &g) { return g.shortcut == shortcut; }))
        return std::unexpected(name + " is already registered");
    if (shortcut.modifiers & FUNCTION)
        return std::unexpected("cannot register " + name + ": the Function key is not a modifier X11 can grab");
    const std::uint32_t keysym = keysym_of(shortcut.key);
    if (keysym == 0) return std::unexpected("cannot register " + name + ": unknown key " + shortcut.key);
    if (auto connected = d.connect(); !connected)
        return std::unexpected("cannot register " + name + ": " + connected.error());

    Grab grab{shortcut, d.keycodes_for(keysym), d.mask_of(shortcut.modifiers)};
    if (grab.keycodes.empty())
        return std::unexpected("cannot register " + name + ": no key of this keyboard produces " + shortcut.key);
    // All requests go out before the first answer is awaited, which saves a round trip for each. A
    // key on two keycodes makes 2 * 4 = 8 grabs.
    std::vector<xcb_void_cookie_t> cookies;
    for (xcb_keycode_t code : grab.keycodes)
        for (std::uint16_t m : d.lock_variants(grab.mask))
            cookies.push_back(xcb_grab_key_checked(d.conn, 0, d.root, m, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::optional<std::uint8_t> failure;
    for (const auto &cookie : cookies)
        if (xcb_generic_error_t *error = xcb_request_check(d.conn, cookie)) {
            if (!failure) failure = error->error_code;
            std::free(error);
        }
    // Replies read above may have pulled key events in with them.
    d.poke();
    // Some of the grabs may have succeeded, so all are undone; a shortcut is not left working with
    // Num Lock off and dead with it on. Ungrabbing one that was refused has no effect.
    if (failure) {
        d.ungrab(grab);
        d.sync();
        if (*failure == BAD_ACCESS) return std::unexpected("cannot register " + name + ": another program holds it");
        return std::unexpected("cannot register " + name + ": the X server refused the grab (error " +
                               std::to_string(*failure) + ")");
    }
    d.grabs.push_back(std::move(grab));
    return {};
}

std::expected<void, std::string> GlobalShortcuts::unregister(const Shortcut &shortcut) {
    Impl &d = *impl_;
    std::lock_guard lock(d.mutex);
    const auto it = std::ranges::find_if(d.grabs, [&](const Grab &g) { return g.shortcut == shortcut; });
    if (it == d.grabs.end()) return std::unexpected("'" + shortcut.text() + "' is not registered");
    d.ungrab(*it);
    d.sync();
    d.grabs.erase(it);
    return {};
}

void GlobalShortcuts::unregister_all() {
    Impl &d = *impl_;
    std::lock_guard lock(d.mutex);
    if (d.conn) {
        for (const auto &grab : d.grabs) d.ungrab(grab);
        d.sync();
    }
    d.grabs.clear();
}

// Answers from the list alone, without asking the server.
bool GlobalShortcuts::is_registered(const Shortcut &shortcut) const {
    std::lock_guard lock(impl_->mutex);
    return std::ranges::any_of(impl_->grabs, [&](const Grab &g) { return g.shortcut == shortcut; });
}

std::vector<Shortcut> GlobalShortcuts::registered() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Shortcut> list;
    for (const auto &grab : impl_->grabs) list.push_back(grab.shortcut);
    return list;
}

}  // namespace platform::global_shortcut
