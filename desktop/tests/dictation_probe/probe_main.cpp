// The program built for the end-to-end dictation test: `quillory`'s own
// entry, command table and page, pointed at the test's servers on
// 127.0.0.1 and trusting the test certificate. The test drives it the way
// a user does (keys held with XTEST, speech played into the microphone)
// and asks for the rest through the probe's standard input, one JSON
// object a line:
//   {"id": n, "call": COMMAND, "args": {...}, "window": LABEL}
//     the page in that window (default "dashboard") invokes the command
//     through its bridge; the answer comes back as a "reply".
//   {"id": n, "probe": "quit"}  quits through quit_app.
// Reports go to $QUILLORY_PROBE_OUT/events.jsonl, one JSON object a line:
// "ready" once both pages listen, the pill is up and available and the key
// listener sees keys; "event" for every event of the dictation road the pill's
// page receives; "reply" for each call; "console" for the pages' errors;
// "exit" at the end.
#include "application/models.h"
#include "auth/commands.h"
#include "auth/service.h"
#include "contracts/transcription.h"
#include "main/invoke_handler.h"
#include "main/run.h"
#include "platform/json/record.h"
#include "storage/config_state.h"
#include "transcription/groq.h"
#include "transcription/whisper.h"
#include "platform/http/client.h"
#include "platform/shell/main_thread.h"
#include "utils/push_to_talk.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using platform::shell::Json;
using platform::shell::Shell;
namespace ptt = utils::push_to_talk;

// The pill's page reports the events of the road; every page reports its
// errors, and answers the test's calls through its own bridge.
constexpr const char *PAGE_SCRIPT = R"JS(
(() => {
  if (window.top !== window) return;
  const post = (key, value) => window.webkit.messageHandlers.quilloryProbe.postMessage({ key, value });
  const bridge = () => window.__QUILLORY_INTERNALS__;
  const original = console.error.bind(console);
  console.error = (...args) => {
    try { post('console', args.map((a) => String(a && a.message || a)).join(' ')); } catch (_) {}
    original(...args);
  };
  window.__probeCall = async (id, cmd, args) => {
    try { post('reply', { id, ok: (await bridge().invoke(cmd, args)) ?? null }); }
    catch (error) { post('reply', { id, error: String(error && error.message || error) }); }
  };
  const EVENTS = ['push-to-talk-start', 'push-to-talk-stop', 'recording-busy', 'recording-cancelled',
                  'injection-notice', 'transcription-recorded', 'transcription-state-changed'];
  const start = async () => {
    if (bridge().windowLabel === 'main')
      for (const name of EVENTS) await bridge().listen(name, (e) => post('event', { name, payload: e.payload ?? null }));
    post('listening', bridge().windowLabel);
    // The pill takes a press only once it is available (signed in, model
    // set up): until then it refuses, as it does for a user.
    if (bridge().windowLabel === 'main') {
      const available = () => {
        const pill = document.querySelector('[data-pill]');
        if (pill && !pill.classList.contains('widget-pill-inactive')) post('available', true);
        else setTimeout(available, 20);
      };
      available();
    }
  };
  const wait = () => (bridge() && bridge().invoke ? start() : setTimeout(wait, 20));
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', wait); else wait();
})();
)JS";

std::mutex out_mutex;
std::string out_path;

void report(const std::string &key, const Json &value) {
    std::lock_guard lock(out_mutex);
    std::ofstream out(out_path, std::ios::app);
    out << Json{{"key", key}, {"value", value}}.dump() << "\n";
}

struct Runner {
    Shell *shell = nullptr;
    bool pill_listening = false;
    bool dashboard_listening = false;
    bool pill_available = false;
    bool page_shown = false;
    bool started = false;
};
Runner runner;  // main thread

void dispatch_quit(Shell &shell) {
    platform::shell::Invocation call;
    call.command = "quit_app";
    call.window_label = "dashboard";
    call.shell = &shell;
    call.states = &shell.states();
    call.reply = platform::shell::Reply([](const platform::shell::CommandResult &) {});
    shell.dispatch(std::move(call));
}

// The listener reports itself installed just before the server starts
// recording for it: a key is pressed (and released) until the listener has
// seen it, so the test's first press is never lost.
bool listener_sees_keys() {
    Display *display = XOpenDisplay(nullptr);
    if (!display) return false;
    auto key = [&](bool down) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Alt_L), down ? True : False, 0);
        XSync(display, False);
    };
    auto alt_held = [] {
        const auto held = ptt::pressed_keys();
        return std::find(held.begin(), held.end(), "Alt") != held.end();
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ptt::get_listener_status().state != "installed" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
        key(true);
        for (int i = 0; i < 20 && !(seen = alt_held()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        key(false);
    }
    while (alt_held() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    XCloseDisplay(display);
    return seen;
}

// ---- Stand-ins until sign-in and model selection are merged ----------------
// Signs in through the account service's seam and answers the page's
// account commands from its state; fills the engine slot directly.
constexpr const char *SEAM_TOKEN = "e2e-access-token";

bool answer_account_command(platform::shell::Invocation &call) {
    static const std::string commands[] = {"init_auth", "check_session", "get_auth_state"};
    if (std::find(std::begin(commands), std::end(commands), call.command) == std::end(commands)) return false;
    auto account = call.states->find<auth::SharedAuthService>();
    const auto snapshot = auth::commands::snapshot_from_state(account->service().get_state());
    call.reply.send(call.command == "init_auth" ? Json(nullptr) : Json::parse(platform::json::ipc_body(snapshot)));
    return true;
}

// The page shows the pill only once the model setup is complete.
bool answer_transcription_snapshot(platform::shell::Invocation &call) {
    if (call.command != "get_transcription_snapshot") return false;
    auto engine = call.states->find<application::models::EngineSlot>();
    quillory_contracts::TranscriptionSnapshot snapshot;
    snapshot.configured_target = quillory_contracts::TranscriptionTarget::cloud(std::nullopt);
    snapshot.preferred_local_model_id = "whisper-tiny";
    snapshot.setup_complete = true;
    snapshot.readiness = engine->selected.lock()->has_value() ? quillory_contracts::TranscriptionReadiness::ready
                                                              : quillory_contracts::TranscriptionReadiness::unavailable;
    call.reply.send(Json::parse(platform::json::ipc_body(snapshot)));
    return true;
}

void sign_in_through_seam(Shell &shell) {
    auto account = shell.states().find<auth::SharedAuthService>();
    account->service().sign_in("user-1");
    account->service().set_access_token(std::string(SEAM_TOKEN));
}

Json select_engine_through_seam(const Json &request) {
    Shell &shell = *runner.shell;
    auto config = shell.states().find<storage::ConfigState>();
    auto engine = shell.states().find<application::models::EngineSlot>();
    const std::string kind = request.value("kind", "");
    const bool cloud = kind == "cloud";
    std::optional<transcription::TranscriberKind> selected;
    if (cloud) {
        selected = transcription::TranscriberKind::cloud(transcription::groq::GroqTranscriber::create(
            std::getenv("QUILLORY_PROBE_API_URL"), std::nullopt, shell.states().find<auth::SharedAuthService>(), config));
    } else {
        auto whisper = transcription::whisper::WhisperTranscriber::create(request.value("model", ""));
        if (!whisper) return Json{{"error", whisper.error()}};
        selected = transcription::TranscriberKind::local(std::move(*whisper));
    }
    auto saved = config->update([cloud](storage::config::Config &c) -> std::expected<void, std::string> {
        c.transcription.mode = cloud ? storage::config::TranscriptionMode::cloud : storage::config::TranscriptionMode::local;
        if (!cloud) c.transcription.model = "whisper-tiny";
        return {};
    });
    if (!saved) return Json{{"error", saved.error()}};
    *engine->selected.lock() = std::move(selected);
    return Json{{"ok", nullptr}};
}
// ---------------------------------------------------------------------------

// The test's requests, read from standard input until it closes.
void read_requests() {
    for (std::string line; std::getline(std::cin, line);) {
        const Json request = Json::parse(line, nullptr, false);
        if (!request.is_object()) continue;
        platform::shell::post_to_main([request]() {
            if (!runner.shell) return;
            if (request.value("probe", "") == "quit") {
                dispatch_quit(*runner.shell);
                return;
            }
            if (request.value("probe", "") == "engine") {
                Json answer = select_engine_through_seam(request);
                answer["id"] = request["id"];
                report("reply", Json{{"window", "probe"}, {"value", answer}});
                return;
            }
            auto *window = runner.shell->window(request.value("window", "dashboard"));
            if (!window) {
                report("reply", Json{{"id", request["id"]}, {"error", "no such window"}});
                return;
            }
            window->evaluate_script("window.__probeCall(" + request["id"].dump() + ", " + request["call"].dump() + ", " +
                                    request.value("args", Json::object()).dump() + ")");
        });
    }
}

void start_when_ready() {
    if (runner.started || !runner.pill_listening || !runner.pill_available || !runner.dashboard_listening ||
        !runner.page_shown || !runner.shell)
        return;
    runner.started = true;
    std::thread([] {
        const bool live = listener_sees_keys();
        report("ready", Json{{"listener", live}, {"status", ptt::get_listener_status().to_json()}});
        read_requests();
    }).detach();
}

}  // namespace

int main(int argc, char **argv) {
    const char *out = std::getenv("QUILLORY_PROBE_OUT");
    out_path = std::string(out ? out : ".") + "/events.jsonl";
    if (const char *ca = std::getenv("QUILLORY_PROBE_CA")) platform::http::testing::set_extra_ca(ca);
    app_main::RunHooks hooks;
    if (const char *api = std::getenv("QUILLORY_PROBE_API_URL")) hooks.api_base_url = api;
    if (const char *web = std::getenv("QUILLORY_PROBE_WEB_URL")) hooks.web_base_url = web;
    hooks.before_windows = [](Shell &shell) {
        shell.add_init_script(PAGE_SCRIPT);
        shell.add_message_channel("quilloryProbe", [](const std::string &label, const Json &message) {
            const std::string key = message.value("key", "");
            if (key == "listening") {
                if (label == "main") runner.pill_listening = true;
                if (label == "dashboard") runner.dashboard_listening = true;
                start_when_ready();
            } else if (key == "available" && label == "main") {
                runner.pill_available = true;
                start_when_ready();
            } else if (key == "event" && label == "main") {
                report("event", message["value"]);
            } else if (key == "reply" || key == "console") {
                report(key, Json{{"window", label}, {"value", message["value"]}});
            }
        });
        // The pill's page surfaces the pill itself once loaded; the first
        // take must not race with it.
        shell.set_invoke_handler([](platform::shell::Invocation &call) {
            report("invoked", Json{{"window", call.window_label}, {"command", call.command}});
            if (answer_account_command(call) || answer_transcription_snapshot(call)) return true;
            const bool page_show = call.command == "show_widget_window" && call.window_label == "main";
            const bool known = app_main::invoke_handler(call);
            if (page_show && !runner.page_shown) {
                runner.page_shown = true;
                start_when_ready();
            }
            return known;
        });
    };
    hooks.after_windows = [](Shell &shell) {
        runner.shell = &shell;
        sign_in_through_seam(shell);
    };
    const int code = app_main::run(argc, argv, hooks);
    report("exit", code);
    return code;
}
