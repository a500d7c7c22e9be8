// Global shortcuts: reading shortcut texts, the activate text's
// normalisation, what a press does, and real key grabs on an X server
// (Xvfb, started by the last test) reached by key presses made with XTEST.
#include "main/global_shortcut.h"
#include "platform/global_shortcut/global_shortcuts.h"
#include "platform/global_shortcut/shortcut.h"
#include "platform/key_listener/key_listener.h"
#include "platform/log/log.h"
#include "storage/config.h"
#include "storage/config_state.h"
#include "utils/hotkey.h"
#include "utils/push_to_talk.h"

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Xlib's macros (None, Bool, …) clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace gs = platform::global_shortcut;

namespace {

using test_support::EnvGuard;
using test_support::LogCapture;

// Builds the value directly from modifier bits and a stored key name, without parse(), so expected
// values do not depend on the code under test.
gs::Shortcut shortcut(std::uint8_t modifiers, std::string key) { return gs::Shortcut{modifiers, std::move(key)}; }

// In-memory settings holding just the two shortcut texts. A nullopt correction means that no
// correction shortcut is set.
std::unique_ptr<storage::ConfigState> settings(std::string activate, std::optional<std::string> correction) {
    storage::config::Config config;
    config.hotkeys.activate = std::move(activate);
    config.hotkeys.correct_last_dictation = std::move(correction);
    return std::make_unique<storage::ConfigState>(config);
}

}  // namespace

// Blank pieces between plus signs are skipped and case is ignored, so " control + + ALT + k "
// equals Control+Alt+K. Several spellings lead to one key: "1", "Digit1" and "Num1" all give Num1.
// A lone key such as Esc is valid with no modifiers, but modifiers without a key are an error,
// distinct from the one for an empty text.
TEST(ShortcutsGlobalParse, ReadsShortcutTexts) {
    using namespace gs;
    struct Case {
        std::string text;
        // An empty value marks a row that must fail with the error text beside it.
        std::optional<Shortcut> expected;
        std::string error;
    };
    const std::vector<Case> cases{
        {"Control+Alt+K", shortcut(CONTROL | ALT, "KeyK"), ""},
        {" control + + ALT + k ", shortcut(CONTROL | ALT, "KeyK"), ""},
        {"+Alt+Control+KeyK+", shortcut(CONTROL | ALT, "KeyK"), ""},
        {"Ctrl+Shift+Space", shortcut(CONTROL | SHIFT, "Space"), ""},
        {"CommandOrControl+Shift+Space", shortcut(CONTROL | SHIFT, "Space"), ""},
        {"Super+F5", shortcut(META, "F5"), ""},
        {"Meta+Shift+F24", shortcut(META | SHIFT, "F24"), ""},
        {"Fn+F1", shortcut(FUNCTION, "F1"), ""},
        {"Option+Numpad7", shortcut(ALT, "Numpad7"), ""},
        {"Shift+PageUp", shortcut(SHIFT, "PageUp"), ""},
        {"Control+1", shortcut(CONTROL, "Num1"), ""},
        {"Control+Digit1", shortcut(CONTROL, "Num1"), ""},
        {"Control+Num1", shortcut(CONTROL, "Num1"), ""},
        {"Esc", shortcut(0, "Escape"), ""},
        {"Control+Return", shortcut(CONTROL, "Return"), ""},
        {"Control+Enter", shortcut(CONTROL, "Return"), ""},
        {"Alt+`", shortcut(ALT, "BackQuote"), ""},
        {"", std::nullopt, "the shortcut is empty"},
        {" + ", std::nullopt, "the shortcut is empty"},
        {"Control+Alt", std::nullopt, "the shortcut has no key besides its modifiers"},
        {"Control+Nope", std::nullopt, "unknown key name 'Nope'"},
        {"Control+A+B", std::nullopt, "more than one key besides the modifiers ('A' and 'B')"},
    };
    for (const auto &c : cases) {
        const auto parsed = parse(c.text);
        if (c.expected) {
            // Asserting before the dereference matters, since a failed parse holds no shortcut to
            // read. The text is printed because the rows have no names.
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        }
    }
}

// Order and case of the input are lost on parsing, and text() writes modifiers in a fixed order:
// "Fn+Meta+Alt+F3" comes back as "Alt+Meta+Function+F3". It also shortens KeyA to "A" and Num7 to
// "7", while Numpad7 keeps its full name so that the two sevens stay apart. debug_form() shows the
// stored key name unshortened.
TEST(ShortcutsGlobalParse, EqualityTextAndDebugForm) {
    using namespace gs;
    EXPECT_EQ(*parse("Ctrl+Alt+K"), *parse("alt+control+k"));
    EXPECT_NE(*parse("Control+K"), *parse("Control+Shift+K"));
    EXPECT_NE(*parse("Control+K"), *parse("Control+J"));
    EXPECT_NE(*parse("Meta+K"), *parse("Control+K"));
    EXPECT_EQ(parse("Shift+ctrl+space")->text(), "Control+Shift+Space");
    EXPECT_EQ(parse("Shift+ctrl+space")->debug_form(), "Shortcut { modifiers: Control|Shift, key: Space }");
    EXPECT_EQ(parse("Fn+Meta+Alt+F3")->text(), "Alt+Meta+Function+F3");
    EXPECT_EQ(parse("a")->debug_form(), "Shortcut { modifiers: none, key: KeyA }");
    EXPECT_EQ(parse("Control+KeyA")->text(), "Control+A");
    EXPECT_EQ(parse("Alt+Digit7")->text(), "Alt+7");
    EXPECT_EQ(parse("Alt+Numpad7")->text(), "Alt+Numpad7");
    // Parsing the printed text must give the same shortcut back, including for keys that text()
    // shortens.
    for (const char *text : {"Control+Alt+KeyK", "Shift+Num0", "Meta+NumpadEnter", "Alt+BackQuote", "F12"})
        EXPECT_EQ(*parse(parse(text)->text()), *parse(text)) << text;
}

// A key has one name: what the dashboard stores and what the key listener
// reports must read as that same key here, or a check that compares parsed
// shortcuts (the correction shortcut against the recording ones) skips it.
TEST(ShortcutsGlobalParse, EveryStoredAndReportedKeyNameReadsAsThatKey) {
    // Every key name the dashboard's shortcut capture stores.
    std::vector<std::string> stored = {"Escape", "Tab", "Return", "Space", "BackSpace", "CapsLock", "BackQuote",
                                       "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon",
                                       "Quote", "Comma", "Period", "Slash", "LeftArrow", "RightArrow", "UpArrow",
                                       "DownArrow", "NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide",
                                       "NumpadDecimal", "NumpadEnter"};
    // With the 27 names above, these loops bring the list to 85: 26 letters, 10 digits in two
    // forms each, and F1 to F12.
    for (char c = 'A'; c <= 'Z'; ++c) stored.push_back(std::string("Key") + c);
    for (char d = '0'; d <= '9'; ++d) {
        stored.push_back(std::string("Num") + d);
        stored.push_back(std::string("Numpad") + d);
    }
    for (int n = 1; n <= 12; ++n) stored.push_back("F" + std::to_string(n));
    for (const auto &name : stored) {
        const auto parsed = gs::parse("Control+" + name);
        ASSERT_TRUE(parsed) << name << ": " << parsed.error();
        EXPECT_EQ(parsed->key, name);
        // Zero is X11's NoSymbol, so a name with that keysym could be parsed but not turned into a
        // key to grab.
        EXPECT_NE(gs::keysym_of(parsed->key), 0u) << name;
    }

    // Every key the listener names, under the name the recording shortcuts
    // match it by.
    std::size_t keys = 0;
    // X11 keycodes run from 8 to 255. The counter is an int because an 8-bit one would wrap before
    // reaching 256 and the loop would not end.
    for (int code = 8; code < 256; ++code) {
        const std::string_view reported = platform::key_listener::key_name(static_cast<std::uint8_t>(code));
        const std::string_view name = utils::push_to_talk::key_name_of_listener_key(reported);
        // Left out are codes without a name, IntlBackslash, and the modifiers: "Alt+Control" has
        // no key besides its modifiers, so parse() would refuse it.
        if (reported.starts_with("Unknown(") || name == "Control" || name == "Alt" || name == "Shift" ||
            name == "Meta" || name == "IntlBackslash")
            continue;
        ++keys;
        const auto parsed = gs::parse("Alt+" + std::string(name));
        ASSERT_TRUE(parsed) << reported << ": " << parsed.error();
        EXPECT_EQ(parsed->key, name) << reported;
    }
    // Keeps the loop from passing with nearly every code skipped; over 100 keys must really have
    // been compared.
    EXPECT_GT(keys, 100u);
    // The old spellings still read.
    EXPECT_EQ(gs::parse("Control+Digit1")->key, "Num1");
    EXPECT_EQ(gs::parse("Control+Enter")->key, "Return");
    EXPECT_EQ(gs::parse("Control+ArrowUp")->key, "UpArrow");
}

// Normalising rewrites text and does not demand a usable shortcut: "ctrl + + shift" becomes
// "Ctrl+Shift", although parse() rejects modifiers alone. Only when a key is present do Ctrl,
// Control and Meta turn into CommandOrControl in these rows, while Super stays. The sharp s row
// shows Unicode upper-casing of the first character, where one letter becomes two.
TEST(ShortcutsGlobalHotkey, NormalisesTheActivateText) {
    struct Case {
        std::string text;
        std::string expected;  // or the error
    };
    const std::vector<Case> cases{
        {"  ctrl + + shift  ", "Ctrl+Shift"},
        {"Ctrl+Shift+Space", "CommandOrControl+Shift+Space"},
        {"Meta+space", "CommandOrControl+Space"},
        {"Control+Page Up", "CommandOrControl+PageUp"},
        {"Alt+page_up", "Alt+PageUp"},
        {"Super+f5", "Super+F5"},
        {"KeyA+a", "KeyA+A"},
        {"Shift+SPACE", "Shift+Space"},
        {"\u00dfx", "SSx"},
        {"+", "Empty hotkey string"},
        {" \t ", "Empty hotkey string"},
    };
    for (const auto &c : cases) {
        const auto normalized = utils::hotkey::normalize_activate_hotkey(c.text);
        // Result and error share one column, so a row with an unexpected error fails with that
        // error shown.
        EXPECT_EQ(normalized ? *normalized : normalized.error(), c.expected) << c.text;
    }
    // Every normalised default the settings can hold reads as a shortcut.
    EXPECT_EQ(*gs::parse(*utils::hotkey::normalize_activate_hotkey("Ctrl+Shift+Space")),
              shortcut(gs::CONTROL | gs::SHIFT, "Space"));
}

// The correction text is parsed before it is compared, so "alt + ctrl + k" matches a pressed
// Control+Alt+K, and the modifiers must match as well as the key. A text that cannot be read
// counts as no match, and the press goes to the pill. Releases do nothing, so one full key stroke
// acts once.
TEST(ShortcutsGlobalHandler, PressOfTheCorrectionShortcutOpensCorrectionAnyOtherSurfacesThePill) {
    using gs::ShortcutState;
    struct Case {
        std::string name;
        std::optional<std::string> correction;
        std::string pressed;
        ShortcutState state;
        int corrections;
        int pills;
    };
    const std::vector<Case> cases{
        {"correction pressed", "Control+Alt+K", "Control+Alt+K", ShortcutState::pressed, 1, 0},
        {"correction spelt otherwise", "alt + ctrl + k", "Control+Alt+K", ShortcutState::pressed, 1, 0},
        {"activate pressed", "Control+Alt+K", "Control+Shift+Space", ShortcutState::pressed, 0, 1},
        {"same key, other modifiers", "Control+Alt+K", "Control+K", ShortcutState::pressed, 0, 1},
        {"correction released", "Control+Alt+K", "Control+Alt+K", ShortcutState::released, 0, 0},
        {"activate released", "Control+Alt+K", "Control+Shift+Space", ShortcutState::released, 0, 0},
        {"correction unreadable", "Control+Nope", "Control+Shift+Space", ShortcutState::pressed, 0, 1},
        {"no correction shortcut", std::nullopt, "Control+Shift+Space", ShortcutState::pressed, 0, 1},
    };
    for (const auto &c : cases) {
        int corrections = 0, pills = 0;
        // The braces build the pair of actions: the first opens correction, the second surfaces
        // the pill.
        app_main::handle_global_shortcut(c.correction, *gs::parse(c.pressed), c.state,
                                         {[&] { ++corrections; }, [&] { ++pills; }});
        EXPECT_EQ(corrections, c.corrections) << c.name;
        EXPECT_EQ(pills, c.pills) << c.name;
    }
    LogCapture log;
    app_main::handle_global_shortcut(std::nullopt, *gs::parse("Ctrl+Shift+Space"), ShortcutState::pressed,
                                     {[] {}, [] {}});
    // The GUI test looks for this same message among the program's log lines, so a change of
    // wording affects both.
    EXPECT_TRUE(log.has("debug Global shortcut triggered: Shortcut { modifiers: Control|Shift, key: Space }"));
}

// The activate text is normalised and parsed before anything is registered. In the second case the
// correction shortcut is valid, yet the list stays empty because the activate error returns first.
// That message quotes the normalised text, hence CommandOrControl where the setting said Control.
TEST(ShortcutsGlobalHotkey, ActivateTextErrorsComeBeforeAnyGrab) {
    // No handler is needed, as no key is pressed here.
    gs::GlobalShortcuts shortcuts(nullptr);
    auto empty = settings(" + ", std::nullopt);
    EXPECT_EQ(utils::hotkey::register_hotkeys(shortcuts, *empty).error(), "Empty hotkey string");
    auto unreadable = settings("Control+Nope", "Control+Alt+K");
    EXPECT_EQ(utils::hotkey::register_hotkeys(shortcuts, *unreadable).error(),
              "Failed to parse normalized hotkey 'CommandOrControl+Nope': unknown key name 'Nope'");
    EXPECT_TRUE(shortcuts.registered().empty());
}

TEST(ShortcutsGlobalSession, WaylandAndNoDisplayRefuseWithAClearError) {
    gs::GlobalShortcuts shortcuts(nullptr);
    {
        // DISPLAY is left as it is, so the refusal has to come from the session type alone. The
        // surrounding braces end this guard before the next block sets its own.
        EnvGuard session("XDG_SESSION_TYPE", "wayland");
        auto refused = shortcuts.register_shortcut(*gs::parse("Control+Alt+K"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "cannot register 'Control+Alt+K': global shortcuts are not available in a Wayland session: only an "
                  "X11 session lets a program grab keys");
        // What setup logs when the activate shortcut cannot be registered.
        auto config = settings("Ctrl+Shift+Space", std::nullopt);
        // The setting says "Ctrl", but the error names the shortcut by its text() form,
        // "Control+Shift+Space".
        EXPECT_EQ(utils::hotkey::register_hotkeys(shortcuts, *config).error(),
                  "cannot register 'Control+Shift+Space': global shortcuts are not available in a Wayland session: "
                  "only an X11 session lets a program grab keys");
    }
    {
        // Without an x11 session type the Wayland refusal could come first and the DISPLAY check
        // would not be reached.
        EnvGuard session("XDG_SESSION_TYPE", "x11");
        EnvGuard display("DISPLAY", std::nullopt);
        auto refused = shortcuts.register_shortcut(*gs::parse("Control+Alt+K"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "cannot register 'Control+Alt+K': global shortcuts need an X11 display, and DISPLAY "
                                   "is not set");
    }
    // A refused registration must leave no entry behind, or a later attempt would be told it is
    // already registered.
    EXPECT_TRUE(shortcuts.registered().empty());
}

// ---- On a real X server ----------------------------------------------------

namespace {

// Records what the handler receives, under a lock because the presses may be reported from another
// thread. The handler keeps a pointer to this object, so it must outlive the GlobalShortcuts it is
// given to; declaring it first in the test ensures that.
struct Heard {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<gs::Shortcut, gs::ShortcutState>> events;

    gs::Handler handler() {
        return [this](const gs::Shortcut &s, gs::ShortcutState state) {
            std::lock_guard guard(lock);
            events.emplace_back(s, state);
            changed.notify_all();
        };
    }
    // Waits until `count` events arrived (a few seconds at most).
    std::vector<std::pair<gs::Shortcut, gs::ShortcutState>> wait_for(size_t count) {
        std::unique_lock guard(lock);
        // The predicate covers events that arrived before the wait began as well as spurious
        // wake-ups. On timeout the events so far are returned, and the caller's size check fails
        // with the real count.
        changed.wait_for(guard, std::chrono::seconds(5), [&] { return events.size() >= count; });
        // Copied while the lock is held, so the caller can read it freely. It holds everything
        // since the start, which is why the second wait asks for 4 and not 2.
        return events;
    }
};

// A second client of the X server: types with XTEST and grabs keys itself.
class Typist {
public:
    // Connects to the server named by DISPLAY and leaves a null pointer if that fails, so tests
    // check display() before typing.
    Typist() : display_(XOpenDisplay(nullptr)) {}
    ~Typist() {
        if (display_) XCloseDisplay(display_);
    }
    Display *display() const { return display_; }
    void key(KeySym sym, bool down) {
        // XTEST sends keycodes, so the symbol is translated through the server's current keyboard
        // map. The XSync after it waits until the server has handled the event, which keeps a
        // chord's keys in order.
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, 0);
        XSync(display_, False);
    }
    // Presses the modifiers and the key, then lets go in reverse order.
    void chord(const std::vector<KeySym> &keys) {
        // The modifiers have to be down before the key for a grab to match, so callers list the
        // key last. In reverse order the key is released first, while the modifiers are still
        // held.
        for (KeySym k : keys) key(k, true);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) key(*it, false);
    }
    // Grabs Control+Alt+KEY on the root window; answers whether the server allowed it.
    bool grab(KeySym sym) {
        // XGrabKey reports no result of its own; a refusal arrives later as an X error. The flag
        // is cleared first so that an earlier refusal does not count against this grab.
        failed_ = false;
        const auto previous = XSetErrorHandler([](Display *, XErrorEvent *) {
            failed_ = true;
            return 0;
        });
        XGrabKey(display_, XKeysymToKeycode(display_, sym), ControlMask | Mod1Mask, DefaultRootWindow(display_), False,
                 GrabModeAsync, GrabModeAsync);
        // Forces any error to arrive while the temporary handler is installed. Restoring the old
        // handler earlier could hand the error to Xlib's default one, which ends the process.
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !failed_;
    }

private:
    // Static because Xlib takes a plain function as error handler, with no place for an object
    // pointer.
    static inline bool failed_ = false;
    Display *display_;
};

// True only in the copy of this program that the last test starts under Xvfb.
bool in_session() { return std::getenv("QUILLORY_SHORTCUTS_IN_XVFB") != nullptr; }

}  // namespace

// The unregistered J chord is typed first, so if it leaked through it would show up as the first
// event and fail the comparison with K.
TEST(ShortcutsGlobalInXvfb, GrabbedShortcutReportsPressThenRelease) {
    if (!in_session()) GTEST_SKIP() << "runs under the Xvfb the last test starts";
    Heard heard;
    gs::GlobalShortcuts shortcuts(heard.handler());
    const auto k = *gs::parse("Control+Alt+K");
    ASSERT_TRUE(shortcuts.register_shortcut(k)) << "first registration";
    // Registering twice is an error, not a silent success, and the first registration stays in
    // force.
    EXPECT_EQ(shortcuts.register_shortcut(k).error(), "'Control+Alt+K' is already registered");

    Typist typist;
    ASSERT_NE(typist.display(), nullptr);
    // A chord that is not registered comes first: nothing may arrive for it.
    typist.chord({XK_Control_L, XK_Alt_L, XK_j});
    typist.chord({XK_Control_L, XK_Alt_L, XK_k});
    auto events = heard.wait_for(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, k);
    EXPECT_EQ(events[0].second, gs::ShortcutState::pressed);
    EXPECT_EQ(events[1].first, k);
    EXPECT_EQ(events[1].second, gs::ShortcutState::released);

    // With Caps Lock and Num Lock on the grab still holds.
    typist.chord({XK_Caps_Lock});
    // X11 treats both locks as modifier bits and matches grabs on the exact set, so a grab for
    // Control+Alt alone would miss this chord. Typing the lock keys again afterwards switches them
    // off, since later tests use the same server.
    typist.chord({XK_Num_Lock});
    typist.chord({XK_Control_L, XK_Alt_L, XK_k});
    typist.chord({XK_Caps_Lock});
    typist.chord({XK_Num_Lock});
    events = heard.wait_for(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].second, gs::ShortcutState::pressed);
    EXPECT_EQ(events[3].second, gs::ShortcutState::released);

    // Once unregistered the key is free for other programs again.
    EXPECT_FALSE(typist.grab(XK_k));
    // The second client serves as the judge: the server refuses its grab before this call and
    // allows it after. That needs the release to have reached the server by the time unregister()
    // returns.
    ASSERT_TRUE(shortcuts.unregister(k));
    EXPECT_TRUE(typist.grab(XK_k));
    EXPECT_EQ(shortcuts.unregister(k).error(), "'Control+Alt+K' is not registered");
}

// Two refusals with different causes: the server says no because another client has the key, or
// the Function modifier cannot be expressed in X11 at all, even though parse() accepts it.
TEST(ShortcutsGlobalInXvfb, ShortcutHeldByAnotherProgramOrUngrabbableIsRefused) {
    if (!in_session()) GTEST_SKIP() << "runs under the Xvfb the last test starts";
    Typist other;
    ASSERT_NE(other.display(), nullptr);
    // The grab lasts as long as this client's connection, so the object has to live to the end of
    // the test.
    ASSERT_TRUE(other.grab(XK_l));
    gs::GlobalShortcuts shortcuts(nullptr);
    EXPECT_EQ(shortcuts.register_shortcut(*gs::parse("Control+Alt+L")).error(),
              "cannot register 'Control+Alt+L': another program holds it");
    EXPECT_EQ(shortcuts.register_shortcut(*gs::parse("Fn+F1")).error(),
              "cannot register 'Function+F1': the Function key is not a modifier X11 can grab");
    EXPECT_TRUE(shortcuts.registered().empty());
}

TEST(ShortcutsGlobalInXvfb, RegisterHotkeysReplacesTheProgramsShortcuts) {
    if (!in_session()) GTEST_SKIP() << "runs under the Xvfb the last test starts";
    gs::GlobalShortcuts shortcuts(nullptr);
    const auto activate = *gs::parse("Control+Shift+Space");
    const auto correction = *gs::parse("Control+Alt+K");
    // A leftover from before: it must be missing from the next list, which shows that
    // register_hotkeys replaces shortcuts and does not add to them.
    ASSERT_TRUE(shortcuts.register_shortcut(*gs::parse("Alt+F9")));

    auto both = settings("Ctrl+Shift+Space", "Control+Alt+K");
    ASSERT_TRUE(utils::hotkey::register_hotkeys(shortcuts, *both));
    // Activate comes first, then correction; the comparison depends on that order.
    EXPECT_EQ(shortcuts.registered(), (std::vector<gs::Shortcut>{activate, correction}));

    // The same shortcut twice is registered once, without a warning.
    LogCapture log;
    auto same = settings("Ctrl+Shift+Space", "control+shift+space");
    ASSERT_TRUE(utils::hotkey::register_hotkeys(shortcuts, *same));
    // The two texts differ in spelling but parse to the same shortcut, so they are compared as
    // shortcuts. The correction entry from the previous call is gone as well.
    EXPECT_EQ(shortcuts.registered(), (std::vector<gs::Shortcut>{activate}));
    // Must come before the next case, which writes this very warning into the same capture.
    EXPECT_FALSE(log.has(std::string("warn ") + std::string(utils::hotkey::CORRECTION_UNAVAILABLE)));

    // A correction shortcut another program holds only costs a warning.
    Typist other;
    ASSERT_NE(other.display(), nullptr);
    ASSERT_TRUE(other.grab(XK_m));
    auto held = settings("Ctrl+Shift+Space", "Control+Alt+M");
    // Succeeds although the correction shortcut is refused: only a failure of the activate
    // shortcut makes the call fail.
    ASSERT_TRUE(utils::hotkey::register_hotkeys(shortcuts, *held));
    EXPECT_EQ(shortcuts.registered(), (std::vector<gs::Shortcut>{activate}));
    EXPECT_TRUE(log.has(std::string("warn ") + std::string(utils::hotkey::CORRECTION_UNAVAILABLE)));

    // An unreadable correction shortcut is skipped silently.
    auto unreadable = settings("Ctrl+Shift+Space", "Control+Nope");
    ASSERT_TRUE(utils::hotkey::register_hotkeys(shortcuts, *unreadable));
    EXPECT_EQ(shortcuts.registered(), (std::vector<gs::Shortcut>{activate}));
}

// Runs this same test program again under Xvfb, limited to the tests that need a real server, and
// takes its exit status as the result. The filter also keeps the child from running this test and
// starting itself over and over.
TEST(ShortcutsGlobalX11, GrabsUnderXvfb) {
    char self[4096];
    // One byte is held back because readlink does not end the path with a zero; the line after the
    // check adds it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const std::string xvfb = test_support::with_xvfb();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Without this flag the child's tests would all skip and the run would pass without a
        // single grab.
        setenv("QUILLORY_SHORTCUTS_IN_XVFB", "1", 1);
        setenv("XDG_SESSION_TYPE", "x11", 1);
        unsetenv("WAYLAND_DISPLAY");
        // No server reset between tests: a client connecting while it
        // resets would be turned away.
        execl(xvfb.c_str(), xvfb.c_str(), "-s", "-noreset -screen 0 1280x900x24", self, "--gtest_filter=ShortcutsGlobalInXvfb.*",
               static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit leaves without running the parent's exit handlers
        // in the copied process, and 127 makes the status check below fail.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status to read, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
