/*
 * Opens an X connection with a small window of its own and resolves atom names on it; the returned
 * endpoint owns the connection.
 */
#include "platform/clipboard/x11_connection.h"

#include <cstdlib>
#include <cstring>

namespace platform::clipboard {

std::expected<X11Endpoint, std::string> connect_endpoint(uint32_t event_mask) {
    X11Endpoint endpoint;
    int screen_number = 0;
    // Owned before the error check because xcb_connect returns an object even on failure, which
    // the early returns must still disconnect.
    endpoint.connection.reset(xcb_connect(nullptr, &screen_number));
    xcb_connection_t *connection = endpoint.connection.get();
    if (xcb_connection_has_error(connection)) return std::unexpected("cannot connect to the X server");
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return std::unexpected("X server has no screen");
    endpoint.window = xcb_generate_id(connection);
    // Only queued here: the request goes out with a later flush or wait for a reply.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, endpoint.window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, event_mask ? XCB_CW_EVENT_MASK : 0,
                      event_mask ? &event_mask : nullptr);
    return endpoint;
}

xcb_atom_t intern(xcb_connection_t *connection, const char *name) {
    // The 0 makes the server create a missing atom; waiting for the reply costs a round trip per
    // name.
    auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

}  // namespace platform::clipboard
