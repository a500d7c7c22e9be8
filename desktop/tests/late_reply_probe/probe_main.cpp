// The program built for the late-answer test: the real shell, windows and
// command table, with one difference: while the test plan asks for it, the
// answer to the dashboard page's `get_window_label` is held back and given
// later from a worker thread, as a long command (a cloud take, a stop that
// waits for the microphone) answers. The plan runs in order:
//
//   quillory_late_reply_probe OUTPUT_DIR STEP...
//     hold:S    the page calls, the answer follows S seconds later; the
//               page must receive it
//     reload:S  the page calls, the page is reloaded at once, the answer
//               follows S seconds after the call; it must be dropped (the
//               old page's script, should WebKit still run it, gets no
//               value), and the new page must work
//
// OUTPUT_DIR/results.json records each step's outcome; the test also reads
// the exit status, since a fault in the script engine kills the process.
#include "commands/app.h"
#include "main/invoke_handler.h"
#include "main/run.h"
#include "support/probe_program.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace {

using test_support::probe_program::listen_to_pages;
using test_support::probe_program::Start;

using platform::shell::Json;
using platform::shell::Shell;
using Clock = std::chrono::steady_clock;

constexpr const char *PAGE_SCRIPT = R"JS(
  window.__probeCall = async (tag) => {
    let answer;
    try { answer = { ok: await window.__QUILLORY_BRIDGE__.invoke('get_window_label', { probeTag: tag }) }; }
    catch (error) { answer = { error: String(error) }; }
    post('answer', { tag, answer });
  };
  const ready = () => (window.__QUILLORY_BRIDGE__ && window.__QUILLORY_BRIDGE__.invoke
    ? post('ready', location.href) : setTimeout(ready, 20));
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', ready); else ready();
)JS";

struct Step {
    bool reload = false;
    int seconds = 0;
};

struct Probe {
    std::string out;
    Shell *shell = nullptr;
    std::vector<Step> plan;
    std::size_t next = 0;
    Json results = Json::array();
    bool holding = false;
    std::optional<platform::shell::Reply> held;
    Clock::time_point called_at;
    // What the page of a reload step, gone since, still heard, if anything.
    Json gone_page_heard;
    std::vector<std::thread> answerers;
    bool finished = false;
    int pages = 0;

    Step &current() { return plan[next]; }

    void finish(const char *why) {
        if (finished) return;
        finished = true;
        Json doc{{"finish", why}, {"steps", results}, {"pages", pages}};
        std::ofstream(out + "/results.json") << doc.dump(2);
        commands::app::quit_app_impl(*shell);
    }

    // The probe's own call, told from the page's (which asks for its label
    // too) by the tag it carries.
    static bool probe_call(const platform::shell::Invocation &call) {
        const auto *args = std::get_if<Json>(&call.body);
        return call.command == "get_window_label" && call.window_label == "dashboard" && args && args->is_object() &&
               args->contains("probeTag");
    }

    bool on_invoke(platform::shell::Invocation &call) {
        if (!holding || !probe_call(call)) return app_main::invoke_handler(call);
        holding = false;
        held = call.reply;
        called_at = Clock::now();
        if (current().reload) {
            // The page goes away while its call waits for the answer.
            if (auto *w = shell->window("dashboard")) webkit_web_view_reload(w->webview());
        }
        answer_later(current().seconds);
        return true;
    }

    // The answer comes from a worker thread, as a command's answer does.
    void answer_later(int seconds) {
        answerers.emplace_back([this, reply = *held, seconds, from = called_at]() {
            std::this_thread::sleep_until(from + std::chrono::seconds(seconds));
            reply.send(Json("dashboard"));
        });
        if (current().reload) {
            // Nothing comes back to a page that has gone: carry on once the
            // answer has been given and the main loop has handled it.
            g_timeout_add(static_cast<guint>(seconds * 1000 + 1500), [](gpointer self) {
                auto *probe = static_cast<Probe *>(self);
                probe->record(Json{{"step", "reload"},
                                   {"seconds", probe->current().seconds},
                                   {"gone_page_heard", std::exchange(probe->gone_page_heard, Json())}});
                return G_SOURCE_REMOVE;
            }, this);
        }
    }

    void record(Json entry) {
        results.push_back(std::move(entry));
        ++next;
        run_next();
    }

    void run_next() {
        if (next >= plan.size()) {
            finish("complete");
            return;
        }
        holding = true;
        if (auto *w = shell->window("dashboard")) w->evaluate_script("window.__probeCall(" + std::to_string(next) + ")");
    }

    void on_report(const std::string &label, const Json &message) {
        if (label != "dashboard" || !message.is_object()) return;
        const std::string key = message.value("key", "");
        if (key == "ready") {
            ++pages;
            // The first page starts the plan; a reloaded page waits for its step to end.
            if (pages == 1) run_next();
            return;
        }
        if (key != "answer" || next >= plan.size()) return;
        const Json &value = message["value"];
        if (value.value("tag", -1) != static_cast<int>(next)) {
            results.push_back(Json{{"unexpected", value}});
            return;
        }
        if (current().reload) {
            gone_page_heard = value["answer"];
            return;
        }
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - called_at).count();
        record(Json{{"step", current().reload ? "reload" : "hold"},
                    {"seconds", current().seconds},
                    {"answer", value["answer"]},
                    {"late_ms", late}});
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: quillory_late_reply_probe OUTPUT_DIR hold:S|reload:S...\n");
        return 2;
    }
    Probe probe;
    probe.out = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        const auto colon = step.find(':');
        if (colon == std::string::npos) return 2;
        probe.plan.push_back({step.substr(0, colon) == "reload", std::stoi(step.substr(colon + 1))});
    }
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    hooks.before_windows = [&](Shell &shell) {
        probe.shell = &shell;
        listen_to_pages(shell, PAGE_SCRIPT, Start::at_once,
                        [&](const std::string &label, const Json &message) { probe.on_report(label, message); });
    };
    hooks.after_windows = [&](Shell &shell) {
        shell.set_invoke_handler([&](platform::shell::Invocation &call) { return probe.on_invoke(call); });
    };
    char *program[] = {argv[0]};
    const int code = app_main::run(1, program, hooks);
    for (auto &t : probe.answerers) t.join();
    return code;
}
