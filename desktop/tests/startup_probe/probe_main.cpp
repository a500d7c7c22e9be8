// The program built for the start-up GUI test: `quillory`'s own entry
// with a page script that reports what reaches each window, and a message
// dialog answered by the probe itself (Xvfb has no window manager to click
// one). Reports go to $QUILLORY_PROBE_OUT/events.jsonl, one JSON object a line.
//
// QUILLORY_PROBE_MODE=quit      after a confirmed recording link: close every
//                               window (the dashboard hides, then is destroyed),
//                               stay alive, then quit through quit_app
// QUILLORY_PROBE_CRASH_CA      a certificate authority trusted for crash reports
// QUILLORY_PROBE_MODE=relaunch  the dashboard asks relaunch_app; the new
//                               process reports and quits through quit_app
#include "main/run.h"
#include "platform/desktop/dialog.h"
#include "platform/shell/main_thread.h"
#include "support/probe_program.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

using test_support::probe_program::listen_to_pages;
using test_support::probe_program::Start;

using platform::shell::Json;
using platform::shell::Shell;

constexpr const char *PAGE_SCRIPT = R"JS(
  const bridge = () => window.__QUILLORY_BRIDGE__;
  const start = async () => {
    await bridge().listen('deep-link://open', (e) => post('deepLink', e.payload));
    await bridge().listen('external-recording-confirmed', (e) => post('recordingConfirmed', e.payload));
    post('listening', bridge().windowLabel);
    try {
      await bridge().invoke('plugin:crash-relay|breadcrumb', { breadcrumb: { category: 'ui', message: 'probe', level: 'info' } });
      post('relay', 'ok');
    } catch (error) { post('relay', String(error)); }
  };
  window.__probeInvoke = async (cmd) => {
    try { post('invoked', { cmd, ok: await bridge().invoke(cmd) }); } catch (error) { post('invoked', { cmd, error }); }
  };
)JS";

void report(const std::string &key, const Json &value, const std::string &label = "") {
    test_support::probe_program::write_line(Json{{"pid", ::getpid()}, {"key", key}, {"label", label}, {"value", value}});
}

std::string mode() {
    const char *value = std::getenv("QUILLORY_PROBE_MODE");
    return value ? value : "";
}

void dispatch_quit(Shell &shell) {
    platform::shell::Invocation call;
    call.command = "quit_app";
    call.window_label = "dashboard";
    call.shell = &shell;
    call.states = &shell.states();
    call.reply = platform::shell::Reply([](const platform::shell::CommandResult &result) {
        report("quitAnswer", result ? *result : result.error());
    });
    shell.dispatch(std::move(call));
}

void close_everything_then_quit(Shell &shell) {
    for (const auto &label : shell.window_labels())
        if (auto *w = shell.window(label)) w->close();
    // The dashboard only hides when asked to close; what a window manager
    // does to a window that refuses to close takes it away all the same.
    auto *dashboard = shell.window("dashboard");
    report("afterCloseRequests",
           Json{{"labels", shell.window_labels()}, {"dashboardVisible", dashboard && dashboard->is_visible()}});
    if (dashboard) gtk_widget_destroy(dashboard->gtk_window());
    g_timeout_add(800, [](gpointer data) {
        auto *s = static_cast<Shell *>(data);
        report("aliveAfterClose", Json{{"windows", s->window_labels().size()}});
        dispatch_quit(*s);
        return G_SOURCE_REMOVE;
    }, &shell);
}

}  // namespace

int main(int argc, char **argv) {
    const bool relaunched = std::getenv("QUILLORY_PARENT_PID") != nullptr;
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    // The crash-report test's local ingest server speaks HTTPS with the test
    // authority; only this probe trusts it.
    if (const char *ca = std::getenv("QUILLORY_PROBE_CRASH_CA")) hooks.crash_ca_file = ca;
    hooks.before_windows = [](Shell &shell) {
        // Holds setup until the test has handed a launch over, so that one
        // arrives before the instance is ready.
        if (const char *hold = std::getenv("QUILLORY_PROBE_HOLD_SETUP")) {
            report("settingUp", true);
            for (int i = 0; i < 600 && ::access(hold, F_OK) != 0; ++i) ::usleep(50'000);
        }
        auto on_message = [&shell](const std::string &label, const Json &message) {
            const std::string key = message.value("key", "");
            report(key, message.value("value", Json()), label);
            if (key == "listening" && label == "dashboard" && mode() == "relaunch" &&
                !std::getenv("QUILLORY_PARENT_PID"))
                if (auto *dashboard = shell.window("dashboard"))
                    dashboard->evaluate_script("window.__probeInvoke('relaunch_app')");
            // Both pages hear the confirmation before the windows go.
            static int confirmations = 0;
            if (key == "recordingConfirmed" && ++confirmations == 2 && mode() == "quit") close_everything_then_quit(shell);
        };
        listen_to_pages(shell, PAGE_SCRIPT, Start::when_bridge_ready, std::move(on_message));
        platform::desktop::set_dialog_presenter(
            [](const platform::desktop::MessageDialog &dialog, platform::desktop::DialogAnswer answer) {
                report("dialog", Json{{"title", dialog.title},
                                      {"message", dialog.message},
                                      {"confirm", dialog.confirm_label},
                                      {"cancel", dialog.cancel_label}});
                // Only the recording link is confirmed; the close-to-tray
                // notice is answered "Keep running".
                answer(dialog.title == "Start a new recording?");
            });
    };
    hooks.after_windows = [relaunched](Shell &shell) {
        auto *dashboard = shell.window("dashboard");
        report("windows", Json{{"labels", shell.window_labels()},
                               {"dashboardVisible", dashboard && dashboard->is_visible()},
                               {"relaunched", relaunched}});
        if (relaunched) {
            const long parent = std::strtol(std::getenv("QUILLORY_PARENT_PID"), nullptr, 10);
            report("parentGone", ::kill(static_cast<pid_t>(parent), 0) != 0);
            g_timeout_add(300, [](gpointer data) {
                dispatch_quit(*static_cast<Shell *>(data));
                return G_SOURCE_REMOVE;
            }, &shell);
        }
    };
    const int code = app_main::run(argc, argv, hooks);
    report("exit", code);
    return code;
}
