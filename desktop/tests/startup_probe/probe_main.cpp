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
// QUILLORY_PROBE_MODE=hold      once both pages listen, report the windows' X
//                               ids ("held") and wait until the file
//                               $QUILLORY_PROBE_GO names the quit: "tray" (the
//                               tray's Quit) or "page" (quit_app from the
//                               dashboard's page); a signal may end it first
// QUILLORY_PROBE_SERVICES_URL   the account service and the update check are
//                               asked there
#include "main/run.h"
#include "platform/desktop/dialog.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/main_thread.h"
#include "support/probe_program.h"
#include "utils/tray.h"
#include "utils/tray_indicator.h"

#include <arpa/inet.h>
#include <asio/post.hpp>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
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
  window.__probeAskServices = async () => {
    window.__probeInvoke('plugin:updater|check', { headers: {} });
    await window.__probeInvoke('init_auth');
    window.__probeInvoke('start_web_login', { redirectUri: 'quillory://auth/callback' });
  };
  window.__probeInvoke = async (cmd, args) => {
    try { post('invoked', { cmd, ok: await bridge().invoke(cmd, args) }); }
    catch (error) { post('invoked', { cmd, error: error instanceof Error ? error.message : error }); }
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

// The quit named in $QUILLORY_PROBE_GO, once the file is there; "quitting"
// carries the moment it is asked for, on the machine's monotonic clock.
gboolean quit_when_told(gpointer data) {
    auto &shell = *static_cast<Shell *>(data);
    std::ifstream go(std::getenv("QUILLORY_PROBE_GO"));
    std::string how;
    if (!std::getline(go, how)) return G_SOURCE_CONTINUE;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    report("quitting", Json{{"how", how}, {"ns", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()}});
    if (how == "tray") {
        utils::tray::program_backend().registry().activate(utils::tray::TRAY_ID, "quit");
    } else if (auto *dashboard = shell.window("dashboard")) {
        dashboard->evaluate_script("window.__probeInvoke('quit_app')");
    }
    return G_SOURCE_REMOVE;
}

// What a quit may still be finishing when a service hangs (a call the end
// of the program waits for): a job of the blocking pool that waits on the
// silent service for up to 3 s; the runtime's end joins it.
void keep_finishing(const std::string &services_url) {
    const int port = std::stoi(services_url.substr(services_url.rfind(':') + 1));
    asio::post(platform::runtime::process_runtime().blocking_executor(), [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            pollfd answer{fd, POLLIN, 0};
            (void)::poll(&answer, 1, 3000);
        }
        ::close(fd);
    });
}

// Both pages listen: the windows are up. The dashboard's page asks for an
// update and starts a sign-in as its buttons do, so a request to each
// service is under way.
void hold(Shell &shell) {
    if (auto *dashboard = shell.window("dashboard"))
        dashboard->evaluate_script("window.__probeAskServices()");
    if (const std::string services = test_support::probe_program::env("QUILLORY_PROBE_SERVICES_URL"); !services.empty())
        keep_finishing(services);
    Json ids = Json::object();
    for (const auto &label : shell.window_labels())
        if (auto *w = shell.window(label))
            ids[label] = gdk_x11_window_get_xid(gtk_widget_get_window(w->gtk_window()));
    report("held", Json{{"display", test_support::probe_program::env("DISPLAY")},
                        {"windows", ids},
                        {"tray", utils::tray::TRAY_SETUP_OK.load()}});
    g_timeout_add(20, quit_when_told, &shell);
}

}  // namespace

int main(int argc, char **argv) {
    const bool relaunched = std::getenv("QUILLORY_PARENT_PID") != nullptr;
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    // The crash-report test's local ingest server speaks HTTPS with the test
    // authority; only this probe trusts it.
    if (const char *ca = std::getenv("QUILLORY_PROBE_CRASH_CA")) hooks.crash_ca_file = ca;
    if (const char *services = std::getenv("QUILLORY_PROBE_SERVICES_URL")) {
        hooks.api_base_url = services;
        hooks.updater_settings = [url = std::string(services)](platform::updater::Settings &settings) {
            settings.manifest_url = url + "/latest.json";
        };
    }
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
            static int listening = 0;
            if (key == "listening" && ++listening == 2 && mode() == "hold") hold(shell);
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
