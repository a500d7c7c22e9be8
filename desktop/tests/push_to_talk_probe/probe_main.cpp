// The program built for the push-to-talk GUI test: `quillory`'s own entry
// with the default push-to-talk shortcut (Control+Alt). Once the pill's
// page listens for "push-to-talk-start" and has surfaced the pill itself,
// the probe hides the pill and holds Control+Alt with XTEST; it reports
// whether the pill came up and what the pages received, then quits through
// quit_app. Reports go to $QUILLORY_PROBE_OUT/events.jsonl, one JSON
// object a line.
#include "main/invoke_handler.h"
#include "main/run.h"
#include "platform/shell/main_thread.h"
#include "utils/push_to_talk.h"
#include "support/probe_program.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using test_support::probe_program::run_reporting_exit;
using test_support::probe_program::listen_to_pages;
using test_support::probe_program::Start;
using test_support::probe_program::report;
using test_support::probe_program::dispatch_quit;

using platform::shell::Json;
using platform::shell::Shell;
namespace ptt = utils::push_to_talk;

constexpr const char *PAGE_SCRIPT = R"JS(
  const bridge = () => window.__QUILLORY_BRIDGE__;
  const start = async () => {
    await bridge().listen('push-to-talk-start', (e) => post('pttStart', e.payload));
    post('listening', bridge().windowLabel);
  };
)JS";

struct Runner {
    Shell *shell = nullptr;
    bool pill_listening = false;
    bool page_shown = false;
    bool started = false;
    int ticks = 0;
    Json received = Json::array();
};
Runner runner;  // main thread

// Holds Control+Alt the way a user does. The listener reports itself
// installed just before the server starts recording for it, so Alt is
// pressed again until the listener has seen it held.
void hold_push_to_talk() {
    Display *display = XOpenDisplay(nullptr);
    if (!display) return;
    auto key = [&](KeySym sym, bool down) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, 0);
        XSync(display, False);
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ptt::get_listener_status().state != "installed" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
        key(XK_Alt_L, true);
        for (int i = 0; i < 20 && !seen; ++i) {
            const auto held = ptt::pressed_keys();
            seen = std::find(held.begin(), held.end(), "Alt") != held.end();
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!seen) key(XK_Alt_L, false);
    }
    report("listenerLive", seen);
    key(XK_Control_L, true);
    XCloseDisplay(display);
}

gboolean poll_result(gpointer) {
    auto *pill = runner.shell->window("main");
    const bool visible = pill && pill->is_visible();
    // Both pages hear the press, in no fixed order: the pill's is the one asked for.
    const bool pill_heard = std::any_of(runner.received.begin(), runner.received.end(),
                                        [](const Json &r) { return r["label"] == "main"; });
    const bool done = visible && pill_heard;
    if (!done && ++runner.ticks < 400) return G_SOURCE_CONTINUE;
    report("afterPress", Json{{"visible", visible}, {"received", runner.received},
                              {"sessionId", ptt::shortcut_session_id() ? Json(*ptt::shortcut_session_id()) : Json()}});
    dispatch_quit(*runner.shell);
    return G_SOURCE_REMOVE;
}

void start_when_ready() {
    if (runner.started || !runner.pill_listening || !runner.page_shown || !runner.shell) return;
    runner.started = true;
    auto *pill = runner.shell->window("main");
    if (pill) pill->hide();
    report("beforePress", Json{{"visible", pill && pill->is_visible()}, {"status", ptt::get_listener_status().to_json()}});
    std::thread(hold_push_to_talk).detach();
    g_timeout_add(50, poll_result, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    hooks.before_windows = [](Shell &shell) {
        listen_to_pages(shell, PAGE_SCRIPT, Start::when_bridge_ready, [](const std::string &label, const Json &message) {
            const std::string key = message.value("key", "");
            if (key == "listening" && label == "main") runner.pill_listening = true;
            if (key == "pttStart") runner.received.push_back(Json{{"label", label}, {"payload", message["value"]}});
            start_when_ready();
        });
        // The pill's page surfaces the pill itself once loaded; the press
        // must not race with it.
        shell.set_invoke_handler([](platform::shell::Invocation &call) {
            const bool page_show = !runner.started && call.command == "show_widget_window" && call.window_label == "main";
            const bool known = app_main::invoke_handler(call);
            if (page_show) {
                runner.page_shown = true;
                start_when_ready();
            }
            return known;
        });
    };
    hooks.after_windows = [](Shell &shell) { runner.shell = &shell; };
    return run_reporting_exit(argc, argv, hooks);
}
