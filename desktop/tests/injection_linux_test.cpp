// Text injection against a real X server: Xvfb with the test window
// manager, text client and another program's clipboard of support/x11,
// XTEST for the paste keys, the program's own clipboard owner serving
// CLIPBOARD (INCR for large texts), the real xclip, and small scripts on
// PATH standing in for xdotool, wl-copy and xclip where only their exit
// statuses, hangs and timing matter.
//
// Not exercised here: the Wayland session paths under a headless
// compositor, the ext_data_control_manager_v1 clipboard (no Debian 12
// compositor offers it) and how GNOME or KDE treat XWayland activation.
#include "injection/linux.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <csignal>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/x11/session.h"

namespace {

namespace fs = std::filesystem;
using injection::InjectOutcome;
using namespace injection::linux;
using test_support::EnvGuard;
using test_support::ScratchDir;
using test_support::x11::ClipboardOwner;
using test_support::x11::Desk;
using test_support::x11::TextClient;

std::string read_clipboard() {
    std::string text;
    if (FILE *pipe = ::popen("/usr/bin/xclip -selection clipboard -o 2>/dev/null", "r")) {
        char chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
        ::pclose(pipe);
    }
    return text;
}

// A connection of the test itself, to change windows behind the client's
// back the way other programs would.
struct XConnection {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    ~XConnection() { xcb_disconnect(c); }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
    xcb_atom_t atom(const char *name) const {
        auto *reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t atom = reply->atom;
        std::free(reply);
        return atom;
    }
    void set_cardinal(xcb_window_t window, const char *property, uint32_t value) const {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(property), XCB_ATOM_CARDINAL, 32, 1, &value);
        sync();
    }
    void sync() const { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    // Runs `end`, then waits until the server has destroyed `window`: a
    // killed client's windows go only once the server has seen its
    // connection close, which on a busy machine is well after the kill.
    template <class End>
    void end_and_wait_for_destruction(xcb_window_t window, End end) const {
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
        sync();
        end();
        while (xcb_generic_event_t *event = xcb_wait_for_event(c)) {
            const bool destroyed = (event->response_type & 0x7F) == XCB_DESTROY_NOTIFY &&
                                   reinterpret_cast<xcb_destroy_notify_event_t *>(event)->window == window;
            std::free(event);
            if (destroyed) return;
        }
    }
    std::optional<uint32_t> active_window() const {
        return property_u32(c, root(), atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    }
    uint32_t clipboard_owner() const {
        auto *reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom("CLIPBOARD")), nullptr);
        const uint32_t owner = reply ? reply->owner : uint32_t{XCB_WINDOW_NONE};
        std::free(reply);
        return owner;
    }
    // Closes the connection of the client that made `resource` from the
    // server's side, as xkill does; done once this returns.
    void kill_client_of(uint32_t resource) const {
        if (resource == XCB_WINDOW_NONE) throw std::invalid_argument("resource 0 would kill every client");
        xcb_kill_client(c, resource);
        sync();
    }
};

void write_script(const fs::path &path, const std::string &body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

class X11Injection : public ::testing::Test {
protected:
    EnvGuard session_{"XDG_SESSION_TYPE", "x11"};
    ScratchDir scratch_{"injection"};
};

TEST_F(X11Injection, PastedTextReachesTheClientByteForByte) {
    Desk desk;
    TextClient client(scratch_.path() / "paste");
    const std::vector<std::string> texts{
        "plain words",
        "Café, déjà vu, Straße, naïve",
        "emoji 👍🏽 and 🇫🇷 flags, 漢字",
        std::string(1024 * 1024 - 3, 'x') + "end",  // larger than one request: INCR
    };
    for (const auto &text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        save_foreground_window();
        ASSERT_EQ(captured_application_id(), "quillory_test_t");  // comm is cut at 15 bytes
        auto outcome = inject_text(text);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, InjectOutcome::Pasted);
        EXPECT_EQ(client.next_paste(), text);
    }
}

TEST_F(X11Injection, OneCaptureServesOneInjection) {
    Desk desk;
    TextClient client(scratch_.path() / "paste");
    save_foreground_window();
    ASSERT_EQ(inject_text("first"), InjectOutcome::Pasted);
    EXPECT_EQ(client.next_paste(), "first");
    EXPECT_EQ(captured_application_id(), std::nullopt);
    EXPECT_EQ(inject_text("second"), InjectOutcome::ForegroundRestoreFailed);
    EXPECT_EQ(read_clipboard(), "second");
    // An empty text touches neither the clipboard nor a captured target.
    save_foreground_window();
    EXPECT_EQ(inject_text(""), InjectOutcome::Pasted);
    EXPECT_EQ(read_clipboard(), "second");
    EXPECT_EQ(inject_text("third"), InjectOutcome::Pasted);
    EXPECT_EQ(client.next_paste(), "third");
}

TEST_F(X11Injection, ALostTargetLeavesTheTextOnTheClipboard) {
    Desk desk;
    XConnection x;
    struct Case {
        const char *name;
        // Spoils the captured client; may start another client that stays
        // until the row ends.
        std::function<void(TextClient &, std::optional<TextClient> &)> spoil;
    };
    const fs::path other_paste = scratch_.path() / "other";
    const std::vector<Case> cases{
        {"closed",
         [&](TextClient &client, auto &) {
             x.end_and_wait_for_destruction(client.window(), [&] { ::kill(client.pid(), SIGKILL); });
         }},
        {"unmapped",
         [&](TextClient &client, auto &) {
             xcb_unmap_window(x.c, client.window());
             x.sync();
         }},
        {"owned by another process", [&](TextClient &client, auto &) { x.set_cardinal(client.window(), "_NET_WM_PID", 1); }},
        {"activation ignored",
         [&](TextClient &, std::optional<TextClient> &other) {
             other.emplace(other_paste);  // the manager activates the newcomer
             x.set_cardinal(x.root(), "_QUILLORY_TEST_IGNORE_ACTIVATION", 1);
         }},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        x.set_cardinal(x.root(), "_QUILLORY_TEST_IGNORE_ACTIVATION", 0);
        std::optional<TextClient> other;
        {
            TextClient client(scratch_.path() / "paste");
            save_foreground_window();
            ASSERT_TRUE(captured_application_id());
            row.spoil(client, other);
            const std::string text = std::string("text after ") + row.name;
            EXPECT_EQ(inject_text(text), InjectOutcome::ForegroundRestoreFailed);
            EXPECT_EQ(read_clipboard(), text);
            if (other) {
                EXPECT_TRUE(other->output().pending_lines().empty()) << "nothing was typed into the other window";
            }
        }
    }
}

TEST_F(X11Injection, TheProgramsOwnWindowIsNeverCaptured) {
    Desk desk;
    XConnection x;
    const xcb_window_t window = xcb_generate_id(x.c);
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data;
    xcb_create_window(x.c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    x.set_cardinal(window, "_NET_WM_PID", static_cast<uint32_t>(::getpid()));
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(x.c, x.root(), XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(x.c, window);
    xcb_flush(x.c);
    // The manager announces the new active window with a property change.
    while (x.active_window() != window) std::free(xcb_wait_for_event(x.c));
    save_foreground_window();
    EXPECT_EQ(captured_application_id(), std::nullopt);
    EXPECT_EQ(inject_text("own"), InjectOutcome::ForegroundRestoreFailed);
}

TEST_F(X11Injection, WithoutXtestTheXdotoolFallbackDecides) {
    Desk desk({"-extension", "XTEST"});
    const fs::path bin = scratch_.path() / "bin";
    fs::create_directories(bin);
    // Only our own xdotool is on PATH; the real one would find no XTEST.
    EnvGuard path("PATH", bin.string());
    TextClient client(scratch_.path() / "paste");
    struct Case {
        const char *name;
        std::optional<std::string> script;  // none: no xdotool on PATH
        std::expected<InjectOutcome, std::string> expected;
    };
    const std::vector<Case> cases{
        {"succeeds", "exit 0", InjectOutcome::Pasted},
        {"fails", "exit 1", InjectOutcome::ClipboardOnly},
        {"hangs", "exec /bin/sleep 30", std::unexpected("command timed out after 2000ms")},
        {"absent", std::nullopt, InjectOutcome::ForegroundRestoreFailed},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove(bin / "xdotool");
        if (row.script) write_script(bin / "xdotool", *row.script);
        save_foreground_window();
        EXPECT_EQ(inject_text(row.name), row.expected);
        EXPECT_EQ(read_clipboard(), row.name);
    }
}

// A Wayland session whose XWayland (here Xvfb) is reachable through
// DISPLAY: "wl-copy" first, the program's own X11 clipboard when it fails,
// is missing or hangs; a hung one is killed at 2 s and reaped.
TEST_F(X11Injection, OnWaylandWlCopyComesFirstAndAHungOneIsKilled) {
    EnvGuard wayland_session("XDG_SESSION_TYPE", "wayland");
    Desk desk;
    const fs::path bin = scratch_.path() / "bin";
    fs::create_directories(bin);
    EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");
    const fs::path copied = scratch_.path() / "copied";
    const fs::path pid_file = scratch_.path() / "pid";
    struct Case {
        const char *name;
        std::optional<std::string> script;  // none: no wl-copy on PATH
        bool through_wl_copy;
    };
    const std::vector<Case> cases{
        {"wl-copy takes it", "cat > '" + copied.string() + "'", true},
        {"wl-copy fails", "cat >/dev/null; exit 1", false},
        {"wl-copy hangs", "echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 30", false},
        {"no wl-copy", std::nullopt, false},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove(bin / "wl-copy");
        fs::remove(copied);
        if (row.script) write_script(bin / "wl-copy", *row.script);
        ASSERT_TRUE(copy_to_clipboard(row.name));
        if (row.through_wl_copy) {
            std::ifstream in(copied);
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), row.name);
        } else {
            EXPECT_EQ(read_clipboard(), row.name);
        }
    }
    std::ifstream in(pid_file);
    pid_t hung = 0;
    ASSERT_TRUE(in >> hung);
    EXPECT_EQ(::kill(hung, 0), -1) << "the hung wl-copy was left running or unreaped";
}

// The program's own clipboard owner has its X connection closed by the
// server while another program owns CLIPBOARD with a text of its own: the
// next copy makes the owner again on a new connection (no helper runs, so
// it is the owner that pastes), and the paste delivers the dictation, never
// the other program's text.
// Run under load, the owner may learn of the loss before the copy or only
// while taking CLIPBOARD; both must end the same.
TEST_F(X11Injection, ABrokenOwnerIsMadeAgainAndNothingElseIsPasted) {
    Desk desk;
    XConnection x;
    const fs::path bin = scratch_.path() / "bin";
    fs::create_directories(bin);
    const fs::path helper_ran = scratch_.path() / "xclip-ran";
    write_script(bin / "xclip", "touch '" + helper_ran.string() + "'; exit 1");
    EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");
    TextClient client(scratch_.path() / "paste");
    ASSERT_TRUE(copy_to_clipboard("before the first round"));
    uint32_t own = x.clipboard_owner();
    int wrong_pastes = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        ClipboardOwner other("another program's text " + std::to_string(round));
        x.kill_client_of(own);
        save_foreground_window();
        const std::string text = "dictation " + std::to_string(round);
        EXPECT_EQ(inject_text(text), InjectOutcome::Pasted);
        if (client.next_paste() != text) ++wrong_pastes;
        // The next round kills the owner made again (which, on a slot the
        // server reuses, can have the killed owner's id).
        own = x.clipboard_owner();
        EXPECT_NE(own, other.window());
    }
    EXPECT_EQ(wrong_pastes, 0);
    EXPECT_FALSE(fs::exists(helper_ran)) << "xclip ran although the owner could be made again";
}

// With the program's own owner unavailable, xclip takes the text while
// another program owns CLIPBOARD, and its background child owns CLIPBOARD
// only after xclip has returned (here: once the window manager was asked
// to re-activate the target, which comes after the copy). The paste waits
// for the helper's owner; a helper that never takes CLIPBOARD gets no
// keystroke at all, and the text is left to the user as for a lost target.
TEST_F(X11Injection, AfterTheHelperOnlyItsOwnTextIsPasted) {
    Desk desk;
    XConnection x;
    release_owned_clipboard();
    injection::linux::testing::refuse_owned_clipboard(true);
    struct Restore {
        ~Restore() { injection::linux::testing::refuse_owned_clipboard(false); }
    } restore;
    const fs::path bin = scratch_.path() / "bin";
    fs::create_directories(bin);
    EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");
    TextClient client(scratch_.path() / "paste");
    {
        SCOPED_TRACE("the helper never takes CLIPBOARD");
        write_script(bin / "xclip", "cat >/dev/null; exit 0");
        ClipboardOwner other("another program's text");
        save_foreground_window();
        EXPECT_EQ(inject_text("never owned"), InjectOutcome::ForegroundRestoreFailed);
    }
    {
        SCOPED_TRACE("the helper's child takes CLIPBOARD after the helper returned");
        const fs::path gate = scratch_.path() / "gate", copied = scratch_.path() / "copied";
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        write_script(bin / "xclip", "cat > '" + copied.string() + "'\n( read go < '" + gate.string() +
                                        "'; exec /usr/bin/xclip -selection clipboard -i '" + copied.string() +
                                        "' ) &\nexit 0");
        // Held open, so the child's read waits for a line, and ends (the
        // child then going on) if the test stops early.
        const int gate_fd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(gate_fd, 0);
        ClipboardOwner other("another program's text");
        save_foreground_window();
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(x.c, x.root(), XCB_CW_EVENT_MASK, &mask);
        x.sync();
        auto injected = std::async(std::launch::async, [] { return inject_text("owned late"); });
        const xcb_atom_t active = x.atom("_NET_ACTIVE_WINDOW");
        while (xcb_generic_event_t *event = xcb_wait_for_event(x.c)) {
            const bool activation = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                                    reinterpret_cast<xcb_property_notify_event_t *>(event)->atom == active;
            std::free(event);
            if (activation) break;
        }
        EXPECT_EQ(::write(gate_fd, "\n", 1), 1);
        EXPECT_EQ(injected.get(), InjectOutcome::Pasted);
        // The first paste the client saw: none came from the row above.
        EXPECT_EQ(client.next_paste(), "owned late");
        ::close(gate_fd);
    }
}

TEST(InjectionPlatform, DisplayServerAndCommandLookup) {
    struct Case {
        std::optional<std::string> session, wayland_display;
        DisplayServer expected;
    };
    const std::vector<Case> cases{
        {"x11", "wayland-0", DisplayServer::x11},
        {"WAYLAND", std::nullopt, DisplayServer::wayland},
        {"tty", "wayland-0", DisplayServer::wayland},
        {"tty", "", DisplayServer::wayland},
        {"tty", std::nullopt, DisplayServer::x11},
        {std::nullopt, std::nullopt, DisplayServer::x11},
    };
    for (const auto &row : cases) {
        EnvGuard session("XDG_SESSION_TYPE", row.session);
        EnvGuard wayland("WAYLAND_DISPLAY", row.wayland_display);
        EXPECT_EQ(detect_display_server(), row.expected) << row.session.value_or("unset");
    }

    ScratchDir scratch("commands");
    write_script(scratch.path() / "helper", "exit 0");
    std::ofstream(scratch.path() / "plain") << "not executable";
    fs::create_directories(scratch.path() / "a-folder");
    const fs::path cwd = fs::current_path();
    fs::current_path(scratch.path());
    {
        EnvGuard path("PATH", "/nonexistent::/usr/bin");  // the empty entry is the current folder
        EXPECT_TRUE(has_command("helper"));
        EXPECT_FALSE(has_command("plain"));
        EXPECT_FALSE(has_command("a-folder"));
        EXPECT_TRUE(has_command("sh") || has_command("env"));
    }
    {
        EnvGuard path("PATH", std::nullopt);
        EXPECT_FALSE(has_command("helper"));
    }
    fs::current_path(cwd);
}

TEST(InjectionPlatform, KeycodeLookupUsesColumnsZeroAndTwoOnly) {
    constexpr uint32_t CONTROL_L = 0xFFE3, V = 0x76, SHIFTED = 0x56;
    // Four keycodes from 8, three columns each.
    struct Case {
        const char *name;
        std::vector<uint32_t> table;
        int min;
        std::optional<xcb_keycode_t> control, v;
    };
    const std::vector<Case> cases{
        {"column 0", {CONTROL_L, 0, 0, 0, 0, 0, V, SHIFTED, 0, 0, 0, 0}, 8, 8, 10},
        {"only column 1 (shifted)", {0, CONTROL_L, 0, 0, 0, 0, SHIFTED, V, 0, 0, 0, 0}, 8, std::nullopt, std::nullopt},
        {"column 2", {0, 0, CONTROL_L, 0, 0, 0, 0, 0, V, 0, 0, 0}, 8, 8, 10},
        {"column 0 wins over column 2", {0, 0, V, 0, 0, 0, V, 0, 0, 0, 0, 0}, 8, std::nullopt, 10},
        {"above keycode 255", {0, 0, 0, 0, 0, 0, 0, 0, 0, CONTROL_L, V, 0}, 253, std::nullopt, std::nullopt},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(keycode_for(row.table.data(), 3, static_cast<xcb_keycode_t>(std::min(row.min, 255)),
                              row.min > 255 ? 0 : 4, CONTROL_L),
                  row.control);
        EXPECT_EQ(keycode_for(row.table.data(), 3, static_cast<xcb_keycode_t>(row.min), 4, V), row.v);
    }
    // Two columns: column 2 does not exist.
    const std::vector<uint32_t> narrow{0, V, 0, 0};
    EXPECT_EQ(keycode_for(narrow.data(), 2, 8, 2, V), std::nullopt);
}

TEST(InjectionPlatform, ClipboardHelperWritesWaitsAndKills) {
    using namespace injection::clipboard_helper;
    struct Case {
        const char *name;
        std::string script;
        std::string expected_error;  // empty: success
        std::chrono::milliseconds timeout;
    };
    // A helper that ends on its own gets a time-out it never reaches even on a loaded machine;
    // only the rows about the time-out use a short one.
    constexpr std::chrono::milliseconds ample{30'000};
    const std::vector<Case> cases{
        {"reads and exits", "cat >/dev/null", "", ample},
        {"exits non-zero", "cat >/dev/null; exit 3", "clipboard helper exited exit status: 3", ample},
        {"never exits", "cat >/dev/null; exec sleep 30", "clipboard helper timed out after 200ms",
         std::chrono::milliseconds(200)},
        {"never reads", "exec sleep 30", "clipboard helper timed out after 200ms", std::chrono::milliseconds(200)},
        // Must not end the program with SIGPIPE.
        {"exits without reading", "exit 0", "cannot write to the clipboard helper: Broken pipe", ample},
    };
    const std::string big(1 << 20, 'a');  // more than a pipe holds
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        auto child = spawn("sh", {"-c", row.script});
        ASSERT_TRUE(child) << child.error();
        const pid_t pid = child->pid;
        auto written = write_stdin_with_timeout(*child, big, row.timeout);
        if (row.expected_error.empty()) {
            EXPECT_TRUE(written) << written.error();
        } else {
            EXPECT_EQ(written ? "" : written.error(), row.expected_error);
        }
        // Reaped in every case: the pid is gone.
        EXPECT_EQ(::kill(pid, 0), -1);
    }
    Child no_stdin{-1, -1};
    auto unavailable = write_stdin_with_timeout(no_stdin, "x", std::chrono::milliseconds(10));
    EXPECT_EQ(unavailable ? "" : unavailable.error(), "clipboard helper stdin unavailable");
    EXPECT_FALSE(spawn("quillory-no-such-helper", {}));
}

}  // namespace
