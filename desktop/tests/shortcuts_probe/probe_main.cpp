// The program built for the global-shortcut GUI test: `quillory`'s own
// entry; once set up, the probe sets a correction shortcut, registers the
// shortcuts again as a settings change would, types the correction shortcut
// and then the activate shortcut with XTEST, and reports whether the pill
// came up and which presses surfaced it. Reports go to
// $QUILLORY_PROBE_OUT/events.jsonl, one JSON object a line.
#include "main/run.h"
#include "platform/global_shortcut/global_shortcuts.h"
#include "platform/log/log.h"
#include "storage/config_state.h"
#include "utils/hotkey.h"
#include "support/probe_program.h"

#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using test_support::probe_program::dispatch_quit;

using platform::shell::Json;
using platform::shell::Shell;

std::vector<std::string> triggered;  // main thread

void report(const std::string &key, const Json &value) {
    test_support::probe_program::write_line(Json{{"pid", ::getpid()}, {"key", key}, {"value", value}});
}

Json registered(Shell &shell) {
    Json list = Json::array();
    if (auto shortcuts = shell.states().find<platform::global_shortcut::GlobalShortcuts>())
        for (const auto &s : shortcuts->registered()) list.push_back(s.text());
    return list;
}

void chord(Display *display, const std::vector<KeySym> &keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(display, XKeysymToKeycode(display, k), True, 0);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, *it), False, 0);
    XSync(display, False);
}

Shell *probe_shell = nullptr;  // main thread
bool reported = false;         // main thread

// Once, after the activate press has been handled (or the run is broken).
gboolean report_pill(gpointer) {
    if (reported) return G_SOURCE_REMOVE;
    reported = true;
    auto *pill = probe_shell->window("main");
    report("pillAfterShortcuts", Json{{"visible", pill && pill->is_visible()}, {"triggered", triggered}});
    dispatch_quit(*probe_shell);
    return G_SOURCE_REMOVE;
}

gboolean press_shortcuts(gpointer data) {
    auto &shell = *static_cast<Shell *>(data);
    auto config = shell.states().find<storage::ConfigState>();
    (void)config->update([](storage::config::Config &c) -> std::expected<void, std::string> {
        c.hotkeys.correct_last_dictation = "Control+Alt+K";
        return {};
    });
    const auto again = utils::hotkey::register_hotkeys(shell);
    report("reregistered", Json{{"ok", again.has_value()}, {"registered", registered(shell)}});
    auto *pill = shell.window("main");
    if (pill) pill->hide();
    report("pillBeforeShortcuts", Json{{"visible", pill && pill->is_visible()}});
    std::thread([] {
        Display *display = XOpenDisplay(nullptr);
        if (!display) return;
        chord(display, {XK_Control_L, XK_Alt_L, XK_k});
        chord(display, {XK_Control_L, XK_Shift_L, XK_space});
        XCloseDisplay(display);
    }).detach();
    // Only ends a run whose press never arrives.
    g_timeout_add_seconds(60, report_pill, nullptr);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char **argv) {
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    hooks.before_windows = [](Shell &shell) {
        probe_shell = &shell;
        // Logged on the main thread by the press handler, just before it
        // surfaces the pill: the report goes out once that handler is done.
        platform::log::add_observer([](const platform::log::Record &r) {
            if (!r.message.starts_with("Global shortcut triggered: ")) return;
            triggered.push_back(r.message);
            g_idle_add(report_pill, nullptr);
        });
    };
    hooks.after_windows = [](Shell &shell) {
        report("registeredAtSetup", registered(shell));
        // After the pill's start-up fallback has had its turn, so that the
        // pill is hidden by the probe when the keys go. Only the check of
        // what surfaced it is sharper for it: the report waits for the
        // press itself.
        g_timeout_add(1000, press_shortcuts, &shell);
    };
    const int code = app_main::run(argc, argv, hooks);
    report("exit", code);
    return code;
}
