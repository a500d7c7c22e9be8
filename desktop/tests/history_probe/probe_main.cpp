// The program built for the history-correction GUI test: `quillory`'s own
// entry and command table. Once both pages listen, the probe hides the
// dashboard, sets the correction shortcut through the command table as the
// settings page does, and types it with XTEST; then the pill's page calls
// `correct_last_dictation` through the real bridge with the dashboard
// hidden and the focus taken by another X client since, and once more after
// the dashboard window is gone. At every
// "correct-last-dictation" the probe notes whether the dashboard was shown
// and had the X input focus when the event went out. Reports go to
// $QUILLORY_PROBE_OUT/events.jsonl, one JSON object a line.
#include "main/run.h"
#include "platform/shell/shell.h"
#include "support/probe_program.h"

#include <glib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

constexpr const char *PROBE_SCRIPT = R"JS(
  const bridge = () => window.__QUILLORY_BRIDGE__;
  const settle = async (cmd, args) => {
    try { return { ok: await bridge().invoke(cmd, args) }; } catch (error) { return { error: String(error && error.message || error) }; }
  };
  window.__probeCorrect = async (key) => post(key, await settle('correct_last_dictation'));
  window.__probeDenied = async () => post('denied', await settle('get_history_page', {}));
  const start = async () => {
    let heard = 0;
    await bridge().listen('correct-last-dictation', () => post('heard', ++heard));
    post('listening', true);
  };
)JS";

struct Probe {
    Shell *shell = nullptr;
    std::set<std::string> listening;
    bool started = false;
    int events = 0;

    // What the dashboard looked like to the X server as the event went out.
    Json dashboard_state() const {
        auto *dashboard = shell->window("dashboard");
        if (!dashboard) return Json{{"exists", false}};
        GdkWindow *gdk = gtk_widget_get_window(dashboard->gtk_window());
        Display *display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        XSync(display, False);
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        return Json{{"exists", true},
                    {"visible", dashboard->is_visible()},
                    {"focused", gdk != nullptr && focus == GDK_WINDOW_XID(gdk)}};
    }

    void hide_dashboard() {
        if (auto *dashboard = shell->window("dashboard")) dashboard->hide();
        report("hidden", dashboard_state());
    }

    // As a window of another program would, on a connection of its own.
    static void another_program_takes_the_focus() {
        Display *display = XOpenDisplay(nullptr);
        if (!display) return;
        XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
        XCloseDisplay(display);
    }

    void pill(const std::string &script) {
        if (auto *w = shell->window("main")) w->evaluate_script(script);
    }

    void start() {
        started = true;
        hide_dashboard();
        test_support::dispatch_through_shell(
                *shell, "set_correction_shortcut", Json{{"shortcut", "Alt+Shift+J"}}, "dashboard",
                [](const platform::shell::CommandResult &result) {
                    report("shortcutSet", result ? Json{{"ok", *result}} : Json{{"error", result.error()}});
                    std::thread([] {
                        Display *display = XOpenDisplay(nullptr);
                        if (!display) return;
                        // Not Control+Alt: that is the default push-to-talk combination.
                        const KeySym keys[] = {XK_Alt_L, XK_Shift_L, XK_j};
                        for (KeySym k : keys) XTestFakeKeyEvent(display, XKeysymToKeycode(display, k), True, 0);
                        for (int i = 2; i >= 0; --i)
                            XTestFakeKeyEvent(display, XKeysymToKeycode(display, keys[i]), False, 0);
                        XSync(display, False);
                        XCloseDisplay(display);
                    }).detach();
                });
    }

    // Main thread, inside the emit.
    void on_event() {
        ++events;
        report("event", Json{{"index", events}, {"dashboard", dashboard_state()}});
    }

    // Each next step waits until the dashboard's page has heard the event.
    void on_dashboard_heard(int heard) {
        if (heard == 1) {
            // The pill's page asks next, with the dashboard hidden again and
            // the focus taken by another program since the shortcut.
            hide_dashboard();
            another_program_takes_the_focus();
            pill("window.__probeCorrect('fromPill')");
        } else if (heard == 2) {
            if (auto *dashboard = shell->window("dashboard")) gtk_widget_destroy(dashboard->gtk_window());
            pill("window.__probeCorrect('withoutDashboard')");
        }
    }

    void on_report(const std::string &label, const Json &message) {
        if (!message.is_object() || !message.contains("key")) return;
        const std::string key = message["key"].get<std::string>();
        report(label + "." + key, message.value("value", Json()));
        if (key == "listening") listening.insert(label);
        if (listening.size() == 2 && !started) {
            // Give the dashboard's page a moment to settle before hiding it.
            g_timeout_add(500, [](gpointer self) {
                static_cast<Probe *>(self)->start();
                return G_SOURCE_REMOVE;
            }, this);
        }
        if (label == "dashboard" && key == "heard") on_dashboard_heard(message.value("value", 0));
        if (label == "main" && key == "withoutDashboard") pill("window.__probeDenied()");
        if (label == "main" && key == "denied") finish("complete");
    }

    void finish(const char *why) {
        report("finish", Json{{"why", why}, {"events", events}});
        dispatch_quit(*shell);
    }
};

}  // namespace

int main(int argc, char **argv) {
    static Probe probe;
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    hooks.before_windows = [](Shell &shell) {
        probe.shell = &shell;
        listen_to_pages(shell, PROBE_SCRIPT, Start::when_bridge_ready,
                        [](const std::string &label, const Json &message) { probe.on_report(label, message); });
        shell.listen_native("correct-last-dictation", [](std::string_view, const Json &) { probe.on_event(); });
    };
    hooks.after_windows = [](Shell &) {
        g_timeout_add_seconds(40, [](gpointer) {
            probe.finish("timeout");
            return G_SOURCE_REMOVE;
        }, nullptr);
    };
    return run_reporting_exit(argc, argv, hooks);
}
