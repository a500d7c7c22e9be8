// What the clipboard's owner and its check share: a connection to the X
// server named by DISPLAY with a window of its own (input only, 1×1, never
// mapped) to own a selection or to receive one, and atom interning.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace platform::clipboard {

struct X11Endpoint {
    struct Disconnect {
        void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
    };
    std::unique_ptr<xcb_connection_t, Disconnect> connection;  // closed when the endpoint goes
    xcb_window_t window = 0;
};

// The window selects `event_mask`; the error text says what failed.
std::expected<X11Endpoint, std::string> connect_endpoint(uint32_t event_mask);

// XCB_ATOM_NONE when the server did not answer.
xcb_atom_t intern(xcb_connection_t *connection, const char *name);

}  // namespace platform::clipboard
