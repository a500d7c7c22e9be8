// The program built for the sign-in GUI test: `quillory`'s own entry and
// command table, its account service aimed at the test's fake account
// service ($QUILLORY_PROBE_API_URL, trusting $QUILLORY_PROBE_CA), and a
// browser of its own: what the page asks to open reaches the probe, which
// comes back to the loopback listener as the account web site would send a
// browser. In mode "sign-in" the dashboard's page opens the credential
// store, restores (nothing) and signs in; the pill's page then tries the
// account commands it may not call. In mode "restore" the dashboard's page
// opens the store and restores the session a previous run stored. In mode
// "calls-at-once" it restores that session, then both pages make rounds of
// 8, 100 and 2,000 account reads, session checks and refreshes at once, and
// the probe quits after the last answer. In mode "quit-pending" the page starts a sign-in whose browser never comes back,
// and the probe quits while the listener waits. In mode "sign-out-held" the
// probe plays the account service itself, so that it hears a request arrive
// while it holds the answer: the page restores the session a previous run
// stored, the service holds the check of its token, the page signs out
// meanwhile, and the probe quits as soon as the service's sign-out request
// arrives (that one is held too); no time-out of the program's ends a held
// call first. In modes "quit-stalled" and "sign-out-stalled" the test has
// stopped the keyring daemon: the dashboard's page opens the credential
// store, whose key load then waits on the daemon; once the program's
// credential-store thread is there, the probe quits ("quit-stalled") or the
// page signs out first and the probe quits once that is answered
// ("sign-out-stalled"). In mode "update-required"
// the account service's reply to the sign-in start asks for a newer
// version; the page reads the update state, is loaded again and shows its
// update gate. Reports
// go to $QUILLORY_PROBE_OUT/events.jsonl, one JSON object a line.
#include "application/http.h"
#include "main/run.h"
#include "platform/http/client.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/shell.h"
#include "support/fake_server.h"
#include "support/loopback_browser.h"
#include "support/probe_program.h"
#include "support/test_certificate.h"
#include "support/threads.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using test_support::probe_program::run_reporting_exit;
using test_support::probe_program::listen_to_pages;
using test_support::probe_program::Start;
using test_support::probe_program::report;
using test_support::probe_program::env;

using platform::shell::Json;
using platform::shell::Shell;

constexpr const char *PROBE_SCRIPT = R"JS(
  const bridge = () => window.__QUILLORY_BRIDGE__;
  const settle = async (cmd, args) => {
    try { return { ok: await bridge().invoke(cmd, args) }; }
    catch (error) { return { error: error && typeof error === 'object' && !(error instanceof Error) ? error : String(error && error.message || error) }; }
  };
  window.__probeSignIn = async () => {
    post('init', await settle('init_auth'));
    post('check', await settle('check_session'));
    const url = await settle('start_web_login', { redirectUri: 'quillory://auth/callback' });
    post('started', url.ok ? { ok: true } : url);
    if (url.ok) post('open', await settle('plugin:shell|open', { path: url.ok }));
  };
  window.__probeUpdate = async () => {
    post('init', await settle('init_auth'));
    const url = await settle('start_web_login', { redirectUri: 'quillory://auth/callback' });
    post('started', url.ok ? { ok: true } : url);
    post('updateState', await settle('get_app_update_state'));
  };
  window.__probeOverlay = () => {
    const until = Date.now() + 20000;
    const look = () => {
      const gate = [...document.querySelectorAll('[role="alertdialog"], [role="dialog"]')]
        .find((e) => e.textContent.includes('Update required'));
      if (gate || Date.now() > until) post('overlay', gate ? gate.textContent : null);
      else setTimeout(look, 50);
    };
    look();
  };
  // Rounds of `n` calls of each kind at once, counted as they settle:
  // nothing waits for one call before making the next.
  window.__probeCallsAtOnce = async (counts) => {
    for (const n of counts) {
      const calls = [];
      for (let i = 0; i < n; ++i) {
        calls.push(settle('get_auth_state'), settle('check_session'));
        if (i % 8 === 0) calls.push(settle('refresh_tokens'));
      }
      const answers = await Promise.all(calls);
      const errors = [...new Set(answers.filter((a) => 'error' in a).map((a) => String(a.error)))];
      post('calls', { n, answered: answers.length, errors });
    }
    post('callsDone', true);
  };
  window.__probeStalledInit = () => { settle('init_auth').then((result) => post('init', result)); };
  window.__probeStalledSignOut = () => { settle('logout').then((result) => post('logout', result)); };
  window.__probeRestore = async () => {
    post('init', await settle('init_auth'));
    post('check', await settle('check_session'));
  };
  // Answered only after the service's sign-out request, which stays held.
  window.__probeSignOut = () => { settle('logout').then((result) => post('logout', result)); };
  window.__probeWindowRules = async () => {
    post('pill.logout', await settle('logout'));
    post('pill.start_web_login', await settle('start_web_login', { redirectUri: 'quillory://auth/callback' }));
    post('pill.handle_auth_callback', await settle('handle_auth_callback', { state: 's', desktopCode: 'd' }));
    // Each page checks the session when it starts, and a check reads
    // "loading" while it runs: on a busy machine the pill's own check may
    // still be running after the sign-in. The state is read once it settles.
    let state = await settle('get_auth_state');
    while (state.ok && state.ok.status === 'loading') {
      await new Promise((resolve) => setTimeout(resolve, 25));
      state = await settle('get_auth_state');
    }
    post('pill.get_auth_state', state);
    post('pill.done', true);
  };
  const start = async () => {
    await bridge().listen('auth-state-changed', (event) => post('authState', event.payload));
    post('listening', true);
  };
)JS";

std::int64_t epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Probe {
    Shell *shell = nullptr;
    std::string mode;
    std::set<std::string> listening;
    bool started = false;
    bool reloaded = false;
    bool signed_in = false;
    bool finished = false;
    int calls_done = 0;
    static constexpr const char *CALLS_AT_ONCE = "window.__probeCallsAtOnce([8, 100, 2000])";

    void page(const std::string &label, const std::string &script) {
        if (auto *w = shell->window(label)) w->evaluate_script(script);
    }

    void on_report(const std::string &label, const Json &message) {
        if (!message.is_object() || !message.contains("key")) return;
        const std::string key = message["key"].get<std::string>();
        const Json value = message.value("value", Json());
        report(label + "." + key, value);
        if (key == "listening") listening.insert(label);
        if (listening.size() == 2 && !started) {
            started = true;
            if (stalled()) {
                page("dashboard", "window.__probeStalledInit()");
                when_key_load_waits();
                return;
            }
            page("dashboard", mode == "restore" || mode == "sign-out-held" || mode == "calls-at-once"
                                  ? "window.__probeRestore()"
                              : mode == "update-required" ? "window.__probeUpdate()"
                                                          : "window.__probeSignIn()");
        } else if (mode == "update-required" && reloaded && label == "dashboard" && key == "listening") {
            page("dashboard", "window.__probeOverlay()");
        }
        // The page reads the update state when it loads: a new load after
        // the service's reply shows what the program learnt from it.
        if (mode == "update-required" && label == "dashboard" && key == "updateState" && !reloaded) {
            reloaded = true;
            page("dashboard", "location.reload()");
        }
        if (mode == "update-required" && label == "dashboard" && key == "overlay") finish("complete");
        if (mode == "restore" && label == "dashboard" && key == "check") finish("complete");
        // Once restored, both pages call at once; the quit follows the last answer.
        if (mode == "calls-at-once" && label == "dashboard" && key == "check") {
            page("dashboard", CALLS_AT_ONCE);
            page("main", CALLS_AT_ONCE);
        }
        if (mode == "calls-at-once" && key == "callsDone" && ++calls_done == 2) quit_now();
        // Quit while the listener still waits for the browser.
        if (mode == "quit-pending" && label == "dashboard" && key == "open") quit_now();
        if (mode == "sign-in" && label == "dashboard" && key == "authState" && value.is_object() &&
            value.value("isAuthenticated", false) && !signed_in) {
            signed_in = true;
            page("main", "window.__probeWindowRules()");
        }
        if (label == "main" && key == "pill.done") finish("complete");
        if (mode == "sign-out-stalled" && label == "dashboard" && key == "logout") quit_now();
    }

    bool stalled() const { return mode == "quit-stalled" || mode == "sign-out-stalled"; }

    // The key load asks the credential store through a thread the store's
    // connection makes on its first call; with the daemon stopped, that call
    // is never answered, so from then on the page's init_auth waits on it.
    void when_key_load_waits() {
        g_timeout_add(5, [](gpointer data) -> gboolean {
            if (test_support::threads_named("quillory-secret") == 0) return G_SOURCE_CONTINUE;
            report("keyLoadWaits", true);
            auto *self = static_cast<Probe *>(data);
            if (self->mode == "quit-stalled")
                self->quit_now();
            else
                self->page("dashboard", "window.__probeStalledSignOut()");
            return G_SOURCE_REMOVE;
        }, this);
    }

    void quit_now() {
        report("quitting", epoch_ms());
        finish("complete");
    }

    void finish(const char *why) {
        if (finished) return;
        finished = true;
        report("finish", Json{{"why", why}});
        test_support::probe_program::dispatch_quit(*shell);
    }
};

Probe probe;

// The account service of mode "sign-out-held": every answer waits until the
// program has ended, as a service that stopped answering does.
struct HeldService {
    test_support::FakeServer server{true};
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;

    HeldService() {
        server.on("GET", "/auth/me", [this](const test_support::RecordedRequest &) {
            report("meHeld", true);
            platform::shell::post_to_main([] { probe.page("dashboard", "window.__probeSignOut()"); });
            return hold(test_support::Reply::json(R"({"user":{"id":"user-7","email":"seven@example.org"}})"));
        });
        server.on("POST", "/auth/logout", [this](const test_support::RecordedRequest &request) {
            report("logoutReceived", request.header("Authorization").value_or(""));
            platform::shell::post_to_main([] { probe.finish("complete"); });
            return hold(test_support::Reply::json("{}"));
        });
    }
    test_support::Reply hold(test_support::Reply reply) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return ended; });
        return reply;
    }
    void end() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        cv.notify_all();
        server.stop();
    }
};

}  // namespace

int main(int argc, char **argv) {
    probe.mode = env("QUILLORY_PROBE_MODE");
    // For a test that watches this process end.
    report("pid", static_cast<std::int64_t>(getpid()));
    if (!env("QUILLORY_PROBE_CA").empty()) platform::http::testing::set_extra_ca(env("QUILLORY_PROBE_CA"));
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    hooks.api_base_url = env("QUILLORY_PROBE_API_URL");
    std::unique_ptr<HeldService> held;
    // The program's clients count their own time-outs on a clock nobody
    // moves: the held calls never give up, so a sign-out that waited for
    // them would never reach the service.
    static const platform::runtime::ManualClock stopped;
    if (probe.mode == "sign-out-held") {
        held = std::make_unique<HeldService>();
        hooks.api_base_url = held->server.base_url();
        // Its certificate is made by this process.
        platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);
        application::http::testing::set_clock(&stopped);
    }
    hooks.open_url = [](const std::string &url) -> std::expected<void, std::string> {
        report("opened", url.substr(0, url.find('?')));
        if (probe.mode == "quit-pending") return {};
        std::thread([url] { report("browser", test_support::return_from_sign_in_page(url, "desktop-code-1")); }).detach();
        return {};
    };
    hooks.before_windows = [](Shell &shell) {
        probe.shell = &shell;
        listen_to_pages(shell, PROBE_SCRIPT, Start::when_bridge_ready,
                        [](const std::string &label, const Json &message) { probe.on_report(label, message); });
    };
    hooks.after_windows = [](Shell &shell) {
        // Each view's load events, for a page that never spoke.
        for (const auto &label : shell.window_labels())
            g_signal_connect_data(shell.window(label)->webview(), "load-changed",
                                  G_CALLBACK(+[](WebKitWebView *, WebKitLoadEvent event, gpointer data) {
                                      report("load." + *static_cast<std::string *>(data), static_cast<int>(event));
                                  }),
                                  new std::string(label), [](gpointer p, GClosure *) { delete static_cast<std::string *>(p); },
                                  GConnectFlags(0));
        // Thousands of calls take their time on two busy cores.
        g_timeout_add_seconds(probe.mode == "calls-at-once" ? 240 : 60, [](gpointer) {
            // What each view was doing, for the test's message: which page
            // never loaded, and whether its script ever ran.
            for (const auto &label : probe.shell->window_labels()) {
                WebKitWebView *view = probe.shell->window(label)->webview();
                const char *uri = webkit_web_view_get_uri(view);
                report("view." + label, Json{{"uri", uri ? uri : ""},
                                             {"loading", webkit_web_view_is_loading(view) != FALSE},
                                             {"progress", webkit_web_view_get_estimated_load_progress(view)},
                                             {"listening", probe.listening.contains(label)}});
            }
            probe.finish("timeout");
            return G_SOURCE_REMOVE;
        }, nullptr);
    };
    const int code = run_reporting_exit(argc, argv, hooks);
    report("ended", epoch_ms());
    if (held) held->end();
    return code;
}
