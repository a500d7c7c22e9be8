// A text field stand-in for tests under Xvfb: one window with _NET_WM_PID
// set that reports on standard output, one line each:
//   "window <id>"            once it is mapped
//   "key <keycode> <state>"  for every KeyPress
//   "paste <bytes>"          after Ctrl+V read CLIPBOARD as UTF8_STRING
//                            (INCR included); the bytes go to the file
//                            named by the first argument
//   "paste-refused"          when the owner could not convert
#include <xcb/xcb.h>

#include "program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using namespace test_support::x11::program;

xcb_connection_t *connection;

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PASTE_FILE\n", argv[0]);
        return 2;
    }
    const std::string paste_file = argv[1];
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) return 1;
    const xcb_setup_t *setup = xcb_get_setup(connection);
    xcb_screen_t *screen = xcb_setup_roots_iterator(setup).data;
    const xcb_atom_t clipboard = intern(connection, "CLIPBOARD"), utf8 = intern(connection, "UTF8_STRING"),
                     incr = intern(connection, "INCR"), into = intern(connection, "_QUILLORY_PASTE"),
                     wm_pid = intern(connection, "_NET_WM_PID");

    // Keycodes that carry a lower-case v in their first column.
    bool is_v[256] = {};
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto *mapping = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
    if (mapping) {
        const xcb_keysym_t *keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
        for (int i = 0; i < count; ++i)
            if (keysyms[i * mapping->keysyms_per_keycode] == 'v') is_v[setup->min_keycode + i] = true;
        std::free(mapping);
    }

    const xcb_window_t window = xcb_generate_id(connection);
    // A background of its own: XWayland shows (and a compositor manages) a
    // window only once it has content.
    const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_PROPERTY_CHANGE |
                                                            XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(connection, window);
    xcb_flush(connection);

    bool incremental = false;
    std::string received;
    auto finish = [&] {
        if (FILE *file = std::fopen(paste_file.c_str(), "wb")) {
            std::fwrite(received.data(), 1, received.size(), file);
            std::fclose(file);
        }
        say("paste " + std::to_string(received.size()));
        received.clear();
        incremental = false;
    };
    // Reads and deletes the property; the deletion asks an INCR owner for
    // the next chunk.
    auto read_property = [&](xcb_atom_t *type) {
        auto *reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 1, window, into, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
            nullptr);
        std::string bytes;
        *type = XCB_ATOM_NONE;
        if (reply) {
            *type = reply->type;
            bytes.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                         static_cast<size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
        }
        xcb_flush(connection);
        return bytes;
    };

    while (xcb_generic_event_t *event = xcb_wait_for_event(connection)) {
        switch (event->response_type & 0x7f) {
        case XCB_MAP_NOTIFY:
            say("window " + std::to_string(window));
            break;
        case XCB_KEY_PRESS: {
            const auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
            say("key " + std::to_string(key->detail) + " " + std::to_string(key->state));
            if (is_v[key->detail] && (key->state & XCB_MOD_MASK_CONTROL)) {
                xcb_convert_selection(connection, window, clipboard, utf8, into, key->time);
                xcb_flush(connection);
            }
            break;
        }
        case XCB_SELECTION_NOTIFY: {
            const auto *notify = reinterpret_cast<xcb_selection_notify_event_t *>(event);
            if (notify->property == XCB_ATOM_NONE) {
                say("paste-refused");
                break;
            }
            xcb_atom_t type;
            std::string bytes = read_property(&type);
            if (type == incr) {
                incremental = true;
            } else {
                received = std::move(bytes);
                finish();
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto *property = reinterpret_cast<xcb_property_notify_event_t *>(event);
            if (!incremental || property->atom != into || property->state != XCB_PROPERTY_NEW_VALUE) break;
            xcb_atom_t type;
            std::string chunk = read_property(&type);
            if (chunk.empty())
                finish();
            else
                received += chunk;
            break;
        }
        default:
            break;
        }
        std::free(event);
    }
    return 0;
}
