// Text injection on a real Wayland session: sway's headless backend with
// XWayland, started by the test (support/wayland/sway.h). The real
// wl-copy and wl-paste carry the clipboard; the paste keys go over XTEST to
// an XWayland client.
//
// Not exercisable here: the ext_data_control_manager_v1 clipboard (no
// Debian 12 compositor offers it) and how GNOME or KDE treat XWayland
// activation.
#include "injection/linux.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/scratch.h"
#include "support/wayland/sway.h"
#include "support/x11/session.h"

namespace {

using injection::InjectOutcome;
using namespace injection::linux;
using test_support::EnvGuard;
using test_support::ScratchDir;

// What the Wayland clipboard holds as text (what a text field asks for),
// read by the real wl-paste.
std::string wayland_clipboard() {
    std::string text;
    if (FILE *pipe = ::popen("wl-paste --no-newline --type text/plain 2>/dev/null", "r")) {
        char chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
        ::pclose(pipe);
    }
    return text;
}

TEST(WaylandInjection, WlCopyCarriesTheTextByteForByte) {
    test_support::wayland::HeadlessSway session;
    ASSERT_EQ(detect_display_server(), DisplayServer::wayland);
    // Words that read like a file's header are still text.
    const std::vector<std::string> texts{"Café, déjà vu, Straße", "emoji 👍🏽 and 🇫🇷, 漢字", "%PDF-1.4 is the version",
                                         std::string(256 * 1024, 'w') + "end"};
    for (const auto &text : texts) {
        SCOPED_TRACE(text.substr(0, 30));
        ASSERT_TRUE(copy_to_clipboard(text));
        // At once: the copy returns only when the compositor offers the text.
        EXPECT_EQ(wayland_clipboard(), text);
    }
}

// Waits until the compositor has made `window` the active one on its
// XWayland root (it focuses a new window after mapping it); false after a
// bound meant for a broken test.
bool becomes_active(uint32_t window) {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    auto *atom_reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
    const xcb_atom_t active = atom_reply->atom;
    std::free(atom_reply);
    auto is_active = [&] {
        auto *reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool yes = reply && xcb_get_property_value_length(reply) == 4 &&
                         *static_cast<uint32_t *>(xcb_get_property_value(reply)) == window;
        std::free(reply);
        return yes;
    };
    bool found = is_active();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!found && std::chrono::steady_clock::now() < until) {
        pollfd ready{xcb_get_file_descriptor(c), POLLIN, 0};
        if (::poll(&ready, 1, 1000) < 0) break;
        bool changed = false;
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            changed |= (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
            std::free(event);
        }
        if (changed) found = is_active();
    }
    xcb_disconnect(c);
    return found;
}

TEST(WaylandInjection, AnXWaylandClientGetsThePasteOnlyWhenGtkRunsOnX11) {
    test_support::wayland::HeadlessSway session;
    ScratchDir scratch("injection-wayland");
    test_support::x11::TextClient client(scratch.path() / "paste");
    ASSERT_TRUE(becomes_active(client.window()));

    // The program's own windows on native Wayland cannot be told from the
    // focused XWayland window: nothing is captured.
    {
        EnvGuard native("GDK_BACKEND", std::nullopt);
        save_foreground_window();
        EXPECT_EQ(captured_application_id(), std::nullopt);
    }
    EnvGuard x11("GDK_BACKEND", "x11");
    save_foreground_window();
    ASSERT_EQ(captured_application_id(), "quillory_test_t");
    auto outcome = inject_text("through XWayland");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, InjectOutcome::Pasted);
    EXPECT_EQ(client.next_paste(), "through XWayland");
}

}  // namespace
