// The program built for the dashboard GUI test: `quillory`'s own entry that,
// once set up, walks through a fixed list of steps on the dashboard (close
// requests, the dashboard commands through the bridge or called natively,
// destroying the window) and reports after each step what the program asked
// of the window and what the settings file holds. Xvfb has no window
// manager, so the message dialog is answered by the probe itself. Reports go
// to $QUILLORY_PROBE_OUT/events.jsonl, one JSON object a line.
//
// QUILLORY_PROBE_MODE=sequence  the full walk, then the tray's "Quit Quillory"
// QUILLORY_PROBE_MODE=close     one close request, then the tray's "Quit
//                               Quillory" unless the notice is answered Quit
// QUILLORY_PROBE_MODE=close-twice  two close requests (the dashboard shown
//                               again between them), then the tray's quit
// QUILLORY_PROBE_NOTICE=quit    the notice is answered "Quit Quillory"
// QUILLORY_PROBE_NOTICE=open    the notice is left open, never answered
//                               (otherwise "Keep running")
#include "commands/window.h"
#include "main/run.h"
#include "platform/desktop/dialog.h"
#include "platform/shell/shell.h"
#include "utils/push_to_talk.h"
#include "utils/tray.h"
#include "utils/tray_indicator.h"
#include "support/probe_program.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::probe_program::run_reporting_exit;
using test_support::probe_program::report;
using test_support::probe_program::env;
using test_support::probe_program::settings_file;

using platform::shell::Json;
using platform::shell::Shell;

// What the program asked of the dashboard window, as GTK holds it.
Json dashboard_state(Shell &shell) {
    auto *dashboard = shell.window("dashboard");
    Json state{{"labels", shell.window_labels()}, {"exists", dashboard != nullptr}};
    if (!dashboard) return state;
    GtkWindow *gw = GTK_WINDOW(dashboard->gtk_window());
    int width = 0, height = 0;
    gtk_window_get_default_size(gw, &width, &height);
    state["visible"] = dashboard->is_visible();
    state["title"] = gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "";
    state["decorated"] = static_cast<bool>(gtk_window_get_decorated(gw));
    state["resizable"] = static_cast<bool>(gtk_window_get_resizable(gw));
    state["defaultSize"] = {width, height};
    return state;
}

void bridge(Shell &shell, const std::string &command, const std::string &label, std::size_t index) {
    test_support::dispatch_through_shell(
            shell, command, Json::object(), label, [index, command, label](const platform::shell::CommandResult &result) {
                report("answer", Json{{"index", index},
                                      {"command", command},
                                      {"label", label},
                                      {"ok", result.has_value()},
                                      {"value", result ? *result : result.error()}});
            });
}

void native(const std::string &command, std::size_t index, const std::expected<void, std::string> &done) {
    report("answer", Json{{"index", index},
                          {"command", command},
                          {"label", "native"},
                          {"ok", done.has_value()},
                          {"value", done ? Json(nullptr) : Json(done.error())}});
}

void close_dashboard(Shell &shell) {
    if (auto *dashboard = shell.window("dashboard")) dashboard->close();
}

void tray_quit(Shell &) {
    report("trayQuit", utils::tray::program_backend().registry().activate(utils::tray::TRAY_ID, "quit"));
}

using Step = std::function<void(Shell &, std::size_t)>;

const std::vector<Step> SEQUENCE = {
        // 0: the first close request: hidden, notice shown, flag saved.
        [](Shell &s, std::size_t) { close_dashboard(s); },
        // 1: the pill's page brings the dashboard back.
        [](Shell &s, std::size_t i) { bridge(s, "show_dashboard", "main", i); },
        // 2: a close while a shortcut capture paused the listener: resumed,
        // and no second notice.
        [](Shell &s, std::size_t) {
            utils::push_to_talk::IS_PAUSED = true;
            close_dashboard(s);
            report("pausedAfterClose", utils::push_to_talk::IS_PAUSED.load());
        },
        // 3-4: neither page may hide or toggle the dashboard.
        [](Shell &s, std::size_t i) { bridge(s, "hide_dashboard", "dashboard", i); },
        [](Shell &s, std::size_t i) { bridge(s, "toggle_dashboard", "main", i); },
        // 5-7: the native routines: toggle a hidden one, toggle a shown one, hide.
        [](Shell &s, std::size_t i) { native("toggle_dashboard", i, commands::window::toggle_dashboard(s)); },
        [](Shell &s, std::size_t i) { native("toggle_dashboard", i, commands::window::toggle_dashboard(s)); },
        [](Shell &s, std::size_t i) {
            commands::window::show_dashboard(s);
            native("hide_dashboard", i, commands::window::hide_dashboard(s));
        },
        // 8: the window is taken away behind the program's back.
        [](Shell &s, std::size_t) {
            if (auto *dashboard = s.window("dashboard")) gtk_widget_destroy(dashboard->gtk_window());
        },
        // 9: hiding a dashboard that is gone succeeds and does nothing.
        [](Shell &s, std::size_t i) { native("hide_dashboard", i, commands::window::hide_dashboard(s)); },
        // 10: showing it creates it again.
        [](Shell &s, std::size_t i) { bridge(s, "show_dashboard", "main", i); },
        // 11: the new dashboard hides on close too (no notice: already shown).
        [](Shell &s, std::size_t) { close_dashboard(s); },
        // 12: toggling a destroyed dashboard creates it as well.
        [](Shell &s, std::size_t i) {
            if (auto *dashboard = s.window("dashboard")) gtk_widget_destroy(dashboard->gtk_window());
            native("toggle_dashboard", i, commands::window::toggle_dashboard(s));
        },
        // 13: the tray's "Open Dashboard" shows a hidden dashboard.
        [](Shell &s, std::size_t) {
            commands::window::hide_dashboard(s);
            report("trayOpen",
                   utils::tray::program_backend().registry().activate(utils::tray::TRAY_ID, "open_dashboard"));
        },
        // 14: the tray's quit item ends the program.
        [](Shell &s, std::size_t) { tray_quit(s); },
};

const std::vector<Step> CLOSE_ONLY = {
        [](Shell &s, std::size_t) { close_dashboard(s); },
        // A notice answered "Quit Quillory" must end the program by itself.
        [](Shell &s, std::size_t) {
            if (env("QUILLORY_PROBE_NOTICE") != "quit") tray_quit(s);
        },
};

const std::vector<Step> CLOSE_TWICE = {
        [](Shell &s, std::size_t) { close_dashboard(s); },
        [](Shell &s, std::size_t) { commands::window::show_dashboard(s); },
        [](Shell &s, std::size_t) { close_dashboard(s); },
        [](Shell &s, std::size_t) { tray_quit(s); },
};

struct Runner {
    Shell *shell = nullptr;
    const std::vector<Step> *steps = nullptr;
    std::size_t next = 0;
};

gboolean tick(gpointer data) {
    auto *runner = static_cast<Runner *>(data);
    Shell &shell = *runner->shell;
    report("state", Json{{"before", runner->next}, {"dashboard", dashboard_state(shell)}, {"settings", settings_file()}});
    if (runner->next >= runner->steps->size()) return G_SOURCE_REMOVE;
    const std::size_t index = runner->next++;
    (*runner->steps)[index](shell, index);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
    static Runner runner;
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    hooks.before_windows = [](Shell &) {
        const bool quit = env("QUILLORY_PROBE_NOTICE") == "quit";
        const bool open = env("QUILLORY_PROBE_NOTICE") == "open";
        platform::desktop::set_dialog_presenter(
            [quit, open](const platform::desktop::MessageDialog &dialog, platform::desktop::DialogAnswer answer) {
                report("dialog", Json{{"title", dialog.title},
                                      {"message", dialog.message},
                                      {"confirm", dialog.confirm_label},
                                      {"cancel", dialog.cancel_label},
                                      {"info", dialog.kind == platform::desktop::MessageDialog::Kind::info}});
                if (open) {
                    static std::vector<platform::desktop::DialogAnswer> unanswered;
                    unanswered.push_back(std::move(answer));
                    return;
                }
                answer(quit);
            });
    };
    hooks.after_windows = [](Shell &shell) {
        runner.shell = &shell;
        const std::string mode = env("QUILLORY_PROBE_MODE");
        runner.steps = mode == "sequence" ? &SEQUENCE : mode == "close-twice" ? &CLOSE_TWICE : &CLOSE_ONLY;
        report("tray", Json{{"setUp", utils::tray::TRAY_SETUP_OK.load()}});
        g_timeout_add(400, tick, &runner);
    };
    return run_reporting_exit(argc, argv, hooks);
}
