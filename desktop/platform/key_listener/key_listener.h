// The global key listener: presses and releases of every key and mouse
// button of the X11 desktop, whichever window has the focus. It reads them
// through the RECORD extension on two connections of its own (one to
// control the recording, one that receives it) and asks the server for key
// and button events only, so pointer motion never reaches the callback.
//
// A key is named by its physical key, never by the symbol the layout, the
// held modifiers or the locks give it: Shift or Num Lock leave "KeyA" and
// "Kp5" as they are.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::key_listener {

enum class EventKind : std::uint8_t { key_press, key_release, button_press, button_release };

enum class ButtonKind : std::uint8_t { Left, Middle, Right, Unknown };

// A mouse button as the listener names it: the three main buttons, or the
// X button number of any other. The wheel (X buttons 4 to 7) is not a button
// and never reaches the callback.
struct Button {
    ButtonKind kind = ButtonKind::Unknown;
    std::uint8_t number = 0;
};

struct Event {
    EventKind kind = EventKind::key_press;
    std::string_view key;  // key events: the key's name (lives as long as the process)
    Button button;         // button events
};

using Callback = std::function<void(const Event &)>;

// The listener's name of an X key code (the kernel's key code + 8, as
// every current X server uses): "KeyA", "Num1", "ControlLeft", "Kp5",
// "BracketLeft", …; a key without a name of its own is "Unknown(<code>)".
std::string_view key_name(std::uint8_t x_keycode);

class Listener {
public:
    // Connects to `display` (the one of DISPLAY when none) and prepares the
    // recording. Fails when no display can be opened or it has no RECORD
    // extension; the text is the failure in debug form, such as
    // MissingDisplayError("cannot open display \":9\"").
    static std::expected<std::unique_ptr<Listener>, std::string> open(std::optional<std::string> display = std::nullopt);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Delivers events to `callback` on the calling thread until stop() is
    // called (success) or the recording cannot be enabled (failure, in
    // debug form). Runs at most once. Like every Xlib client, the process
    // ends when the X server goes away underneath it.
    std::expected<void, std::string> run(const Callback &callback);
    // Makes run() return; from any thread, also before run() began.
    void stop();

private:
    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::key_listener
