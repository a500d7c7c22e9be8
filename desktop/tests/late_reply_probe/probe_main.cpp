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
//     crash:S   the page calls, every web process of the program is
//               killed at once (as a crash would end them), the answer
//               follows S seconds after the call; it must be dropped, and
//               both windows' pages must come back and work
//
// OUTPUT_DIR/results.json records each step's outcome; the test also reads
// the exit status, since a fault in the script engine kills the process.
#include "commands/app.h"
#include "main/invoke_handler.h"
#include "main/run.h"
#include "support/probe_program.h"

#include <glib.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    enum Kind { hold, reload, crash } kind = hold;
    int seconds = 0;
    // A step that takes the page away: its page is gone, so it ends once
    // its answer has been given and handled and the new page is ready.
    bool replaces_page() const { return kind != hold; }
    const char *name() const { return kind == hold ? "hold" : kind == reload ? "reload" : "crash"; }
};

// Kills every web process this program started (WebKit's, its children
// named "WebKitWebProcess"), as a crash would end them.
void kill_web_processes() {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces, the ")" ends it.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && comm.starts_with("WebKitWebProces")) ::kill(std::stoi(pid), SIGKILL);
    }
}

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
    int pages = 0;       // the dashboard's pages that became ready
    int pill_pages = 0;  // the pill's
    // A step that replaces the page: its answer handled, its new page ready.
    bool step_answered = false;
    bool step_page_ready = false;

    Step &current() { return plan[next]; }

    void finish(const char *why) {
        if (finished) return;
        finished = true;
        Json doc{{"finish", why}, {"steps", results}, {"pages", pages}, {"pill_pages", pill_pages}};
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
        // The page goes away while its call waits for the answer.
        if (current().kind == Step::reload) {
            if (auto *w = shell->window("dashboard")) webkit_web_view_reload(w->webview());
        } else if (current().kind == Step::crash) {
            kill_web_processes();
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
        if (current().replaces_page()) {
            // Nothing comes back to a page that has gone: carry on once the
            // answer has been given and the main loop has handled it, and
            // the new page is ready for the next step.
            step_answered = step_page_ready = false;
            g_timeout_add(static_cast<guint>(seconds * 1000 + 1500), [](gpointer self) {
                auto *probe = static_cast<Probe *>(self);
                probe->step_answered = true;
                probe->end_replacing_step();
                return G_SOURCE_REMOVE;
            }, this);
        }
    }

    void end_replacing_step() {
        if (!step_answered || !step_page_ready) return;
        record(Json{{"step", current().name()},
                    {"seconds", current().seconds},
                    {"gone_page_heard", std::exchange(gone_page_heard, Json())}});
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
        if (!message.is_object()) return;
        const std::string key = message.value("key", "");
        if (label == "main" && key == "ready") ++pill_pages;
        if (label != "dashboard") return;
        if (key == "ready") {
            ++pages;
            // The first page starts the plan; a new page ends the step that replaced the old one.
            if (pages == 1) {
                run_next();
            } else if (next < plan.size() && current().replaces_page()) {
                step_page_ready = true;
                end_replacing_step();
            }
            return;
        }
        if (key != "answer" || next >= plan.size()) return;
        const Json &value = message["value"];
        if (value.value("tag", -1) != static_cast<int>(next)) {
            results.push_back(Json{{"unexpected", value}});
            return;
        }
        if (current().replaces_page()) {
            gone_page_heard = value["answer"];
            return;
        }
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - called_at).count();
        record(Json{{"step", current().name()},
                    {"seconds", current().seconds},
                    {"answer", value["answer"]},
                    {"late_ms", late}});
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: quillory_late_reply_probe OUTPUT_DIR hold:S|reload:S|crash:S...\n");
        return 2;
    }
    Probe probe;
    probe.out = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        const auto colon = step.find(':');
        if (colon == std::string::npos) return 2;
        const std::string kind = step.substr(0, colon);
        probe.plan.push_back({kind == "reload" ? Step::reload : kind == "crash" ? Step::crash : Step::hold,
                              std::stoi(step.substr(colon + 1))});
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
