// A very small window manager for tests under Xvfb: it maps every window
// that asks, makes the newest one active (_NET_ACTIVE_WINDOW on the root,
// input focus) unless its WM_HINTS refuse input, as real managers leave
// such windows (the pill) unfocused, and honours _NET_ACTIVE_WINDOW
// requests, unless the root
// property _QUILLORY_TEST_IGNORE_ACTIVATION holds 1, when it ignores them
// as some real managers do. Prints "ready" once it manages the root.
#include <xcb/xcb.h>

#include "program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace test_support::x11::program;

xcb_connection_t *connection;
xcb_window_t root;
xcb_atom_t net_active_window, ignore_activation;
xcb_window_t active = XCB_WINDOW_NONE;

void activate(xcb_window_t window) {
    active = window;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, net_active_window, XCB_ATOM_WINDOW, 32, 1, &window);
    if (window != XCB_WINDOW_NONE) {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    }
    xcb_flush(connection);
}

bool ignoring() {
    auto *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, ignore_activation, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    bool ignore = reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4 &&
                  *static_cast<uint32_t *>(xcb_get_property_value(reply)) == 1;
    std::free(reply);
    return ignore;
}

// False when the window's WM_HINTS carry the input flag set to false.
bool accepts_focus(xcb_window_t window) {
    auto *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 2), nullptr);
    bool accepts = true;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 8) {
        const auto *hints = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        constexpr uint32_t INPUT_HINT = 1;
        accepts = !(hints[0] & INPUT_HINT) || hints[1] != 0;
    }
    std::free(reply);
    return accepts;
}

}  // namespace

int main() {
    connection = xcb_connect(nullptr, nullptr);
    if (const int error = xcb_connection_has_error(connection)) {
        const char *display = std::getenv("DISPLAY");
        std::fprintf(stderr, "cannot connect to the X server %s (xcb error %d, errno %d)\n", display ? display : "(none)",
                     error, errno);
        return 1;
    }
    root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    net_active_window = intern(connection, "_NET_ACTIVE_WINDOW");
    ignore_activation = intern(connection, "_QUILLORY_TEST_IGNORE_ACTIVATION");
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    if (xcb_generic_error_t *error =
            xcb_request_check(connection, xcb_change_window_attributes_checked(connection, root, XCB_CW_EVENT_MASK, &mask))) {
        std::free(error);
        std::fprintf(stderr, "another window manager runs\n");
        return 1;
    }
    activate(XCB_WINDOW_NONE);
    std::printf("ready\n");
    std::fflush(stdout);
    while (xcb_generic_event_t *event = xcb_wait_for_event(connection)) {
        switch (event->response_type & 0x7f) {
        case XCB_MAP_REQUEST: {
            const auto *request = reinterpret_cast<xcb_map_request_event_t *>(event);
            // Asked before the window is mapped: the map and the activation
            // then reach the server together, so a client that sees its
            // MapNotify already finds itself active.
            const bool focus = accepts_focus(request->window);
            xcb_map_window(connection, request->window);
            if (focus)
                activate(request->window);
            else
                xcb_flush(connection);
            break;
        }
        case XCB_CONFIGURE_REQUEST: {
            const auto *request = reinterpret_cast<xcb_configure_request_event_t *>(event);
            const uint32_t values[] = {static_cast<uint32_t>(request->x), static_cast<uint32_t>(request->y),
                                       request->width, request->height};
            xcb_configure_window(connection, request->window,
                                 XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                     XCB_CONFIG_WINDOW_HEIGHT,
                                 values);
            xcb_flush(connection);
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
            if (message->type == net_active_window && !ignoring()) activate(message->window);
            break;
        }
        case XCB_UNMAP_NOTIFY:
            if (reinterpret_cast<xcb_unmap_notify_event_t *>(event)->window == active) activate(XCB_WINDOW_NONE);
            break;
        case XCB_DESTROY_NOTIFY:
            if (reinterpret_cast<xcb_destroy_notify_event_t *>(event)->window == active) activate(XCB_WINDOW_NONE);
            break;
        default:
            break;
        }
        std::free(event);
    }
    return 0;
}
