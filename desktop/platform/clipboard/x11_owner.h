// The program's own X11 clipboard: a selection owner on a connection of its
// own whose thread keeps answering CLIPBOARD requests (TARGETS and
// UTF8_STRING) after set_text returns, so the text stays pasteable for as
// long as the owner lives or until another client takes the selection.
// Texts larger than the server's request limit are sent with the INCR
// protocol.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace platform::clipboard {

class X11ClipboardOwner {
public:
    // Connects to the X server named by DISPLAY and starts the serving
    // thread; the error text says what failed.
    static std::expected<std::unique_ptr<X11ClipboardOwner>, std::string> create();
    ~X11ClipboardOwner();
    X11ClipboardOwner(const X11ClipboardOwner &) = delete;
    X11ClipboardOwner &operator=(const X11ClipboardOwner &) = delete;

    // Takes CLIPBOARD with this text without waiting for any reader.
    std::expected<void, std::string> set_text(std::string text);
    // The window that owns CLIPBOARD while this owner holds it.
    uint32_t window() const;
    // Whether the X connection is lost (the server closed it or was killed):
    // a broken owner never takes CLIPBOARD again.
    bool broken() const;

    struct State;

private:
    explicit X11ClipboardOwner(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform::clipboard
