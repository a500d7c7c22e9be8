// Reads CLIPBOARD back as a pasting client would, from a connection of its
// own, so that a paste keystroke is sent only once the selection hands out
// the text just copied. Every wait is on the server's events, bounded by a
// deadline: the owner's SelectionNotify (and INCR chunks) for a conversion
// and, where the server offers XFIXES, its report of each change of owner,
// so a clipboard helper whose background child takes the selection after
// the helper returned is seen the moment it does. Without XFIXES only the
// owner of the moment is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::clipboard {

class X11ClipboardCheck {
public:
    // Connects to the X server named by DISPLAY and starts listening for
    // changes of CLIPBOARD's owner; the error text says what failed.
    static std::expected<std::unique_ptr<X11ClipboardCheck>, std::string> open();
    ~X11ClipboardCheck();
    X11ClipboardCheck(const X11ClipboardCheck &) = delete;
    X11ClipboardCheck &operator=(const X11ClipboardCheck &) = delete;

    // The window that owns CLIPBOARD now; 0 when none does or the
    // connection is lost.
    uint32_t owner();

    // Whether, before the deadline, CLIPBOARD is owned by a window `accept`
    // takes and hands out exactly `text` as UTF8_STRING. Looked at now and
    // again after each change of owner; an owner that refuses, sends other
    // bytes or does not answer in time counts as not holding it.
    bool holds(std::string_view text, const std::function<bool(uint32_t owner)> &accept,
               std::chrono::steady_clock::time_point deadline);

    struct State;

private:
    explicit X11ClipboardCheck(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform::clipboard
