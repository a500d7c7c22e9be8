// What the desk's small X programs (window manager, text client, another
// program's clipboard) share: atom lookup and their one-line reports on
// standard output, flushed at once since a test waits for each line.
#pragma once

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace test_support::x11::program {

inline xcb_atom_t intern(xcb_connection_t *connection, const char *name) {
    auto *reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

inline void say(const std::string &line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace test_support::x11::program
