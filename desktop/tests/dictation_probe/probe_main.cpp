// The program built for the end-to-end dictation test: `quillory`'s own
// entry, command table and page, pointed at the test's servers on
// 127.0.0.1, trusting the test certificate, and with the catalogue's Whisper
// models naming the test's tiny model file ($QUILLORY_PROBE_WHISPER_MODEL),
// downloaded from the test's hub when it names one ($QUILLORY_PROBE_HUB_URL).
// The test drives it the way
// a user does (keys held with XTEST, speech played into the microphone)
// and asks for the rest through the probe's standard input, one JSON
// object a line:
//   {"id": n, "call": COMMAND, "args": {...}, "window": LABEL}
//     the page in that window (default "dashboard") invokes the command
//     through its bridge; the answer comes back as a "reply".
//   {"id": n, "probe": "quit"}  quits through quit_app.
// Reports go to $QUILLORY_PROBE_OUT/events.jsonl, one JSON object a line:
// "open_url" for a page the program opens in the browser; "ready" once both pages listen, the pill is up and the key listener sees
// keys; "available" whenever the pill turns available for a take or stops
// being so; "event" for every event of the dictation road the pill's page
// receives; "invoked" for every command a page calls; "recordingStarted"
// with the outcome of the pill's start_recording, once the take records
// or was refused, and "recordingStopped" likewise once its stop_recording
// ended the capture; "sessionChecked" with the window whose check_session
// was answered; "reply" for each
// call; "console" for the pages' errors; "ownThreadsAfterRun", the threads
// the program's own code started that are still alive once its run has
// returned (by identity: support/thread_census.h), and "unnamedThreads",
// those of its threads that never got a name; "exit" at the end.
#include "main/invoke_handler.h"
#include "main/run.h"
#include "platform/http/client.h"
#include "platform/shell/main_thread.h"
#include "platform/util/crypto.h"
#include "support/thread_census.h"
#include "transcription/models.h"
#include "utils/push_to_talk.h"
#include "support/probe_program.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using test_support::probe_program::listen_to_pages;
using test_support::probe_program::Start;
using test_support::probe_program::report;
using test_support::probe_program::dispatch_quit;

using platform::shell::Json;
using platform::shell::Shell;
namespace ptt = utils::push_to_talk;

// The pill's page reports the events of the road; every page reports its
// errors, and answers the test's calls through its own bridge.
constexpr const char *PAGE_SCRIPT = R"JS(
  const bridge = () => window.__QUILLORY_BRIDGE__;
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
      let was = null;
      const watch = () => {
        const pill = document.querySelector('[data-pill]');
        const now = !!pill && !pill.classList.contains('widget-pill-inactive');
        if (now !== was) post('available', (was = now));
        setTimeout(watch, 20);
      };
      watch();
    }
  };
)JS";

struct Runner {
    Shell *shell = nullptr;
    bool pill_listening = false;
    bool dashboard_listening = false;
    bool page_shown = false;
    bool started = false;
};
Runner runner;  // main thread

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

// The Whisper models of the catalogue name the test's tiny model file, so
// that file in the models folder counts as an installed, verified model.
void use_tiny_whisper(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    namespace models = transcription::models;
    models::Catalogue catalogue = models::builtin_catalogue();
    for (auto whisper : {models::WhisperModel::LargeV3Turbo, models::WhisperModel::DistilLargeV35, models::WhisperModel::LargeV3}) {
        auto &file = catalogue.models[models::LocalModel::whisper(whisper).value()].files[0];
        file.size = bytes.size();
        file.sha256 = platform::util::sha256_hex(bytes);
    }
    models::testing::set_catalogue(catalogue);
}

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
    if (runner.started || !runner.pill_listening || !runner.dashboard_listening || !runner.page_shown || !runner.shell)
        return;
    runner.started = true;
    std::thread([] {
        const bool live = listener_sees_keys();
        report("ready", Json{{"listener", live}, {"status", ptt::get_listener_status().to_json()}});
        read_requests();
    }).detach();
}

// The census's threads as report values.
Json threads_json(const std::vector<test_support::thread_census::Thread> &threads) {
    Json list = Json::array();
    for (const auto &thread : threads)
        list.push_back(Json{{"tid", thread.tid}, {"name", thread.name}, {"startedBy", thread.started_by}});
    return list;
}

}  // namespace

int main(int argc, char **argv) {
    // Nothing of the program runs yet: whatever it starts from here on is
    // not in this set.
    const std::set<pid_t> before_the_program = test_support::thread_census::alive();
    if (const char *ca = std::getenv("QUILLORY_PROBE_CA")) platform::http::testing::set_extra_ca(ca);
    if (const char *whisper = std::getenv("QUILLORY_PROBE_WHISPER_MODEL")) use_tiny_whisper(whisper);
    if (const char *hub = std::getenv("QUILLORY_PROBE_HUB_URL")) {
        const char *ca = std::getenv("QUILLORY_PROBE_CA");
        transcription::models::testing::set_hub(
                transcription::models::testing::Hub{hub, ca ? std::optional<std::filesystem::path>(ca) : std::nullopt});
    }
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    if (const char *api = std::getenv("QUILLORY_PROBE_API_URL")) hooks.api_base_url = api;
    hooks.before_windows = [](Shell &shell) {
        listen_to_pages(shell, PAGE_SCRIPT, Start::when_bridge_ready, [](const std::string &label, const Json &message) {
            const std::string key = message.value("key", "");
            if (key == "listening") {
                if (label == "main") runner.pill_listening = true;
                if (label == "dashboard") runner.dashboard_listening = true;
                start_when_ready();
            } else if (key == "available" && label == "main") {
                report("available", message["value"]);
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
            const bool start = call.command == "start_recording", stop = call.command == "stop_recording";
            if ((start || stop) && call.window_label == "main") {
                // Answered once the take records (a user speaks from then on)
                // or once its capture has ended.
                call.reply = platform::shell::Reply(
                        [page = call.reply, key = start ? "recordingStarted" : "recordingStopped"](
                                const platform::shell::CommandResult &result) {
                            report(key, result.has_value());
                            page.send(result);
                        });
            }
            if (call.command == "check_session") {
                call.reply = platform::shell::Reply(
                        [page = call.reply, window = call.window_label](const platform::shell::CommandResult &result) {
                            report("sessionChecked", Json{{"window", window}});
                            page.send(result);
                        });
            }
            const bool page_show = call.command == "show_widget_window" && call.window_label == "main";
            const bool known = app_main::invoke_handler(call);
            if (page_show && !runner.page_shown) {
                runner.page_shown = true;
                start_when_ready();
            }
            return known;
        });
    };
    hooks.after_windows = [](Shell &shell) { runner.shell = &shell; };
    // The browser is the test's: it gets the sign-in page the program opens.
    hooks.open_url = [](const std::string &url) -> std::expected<void, std::string> {
        report("open_url", url);
        return {};
    };
    const int code = app_main::run(argc, argv, hooks);
    report("ownThreadsAfterRun", threads_json(test_support::thread_census::ours_started_since(before_the_program)));
    report("unnamedThreads", threads_json(test_support::thread_census::ours_never_named()));
    report("exit", code);
    return code;
}
