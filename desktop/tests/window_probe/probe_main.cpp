// The program built for the pill-commands GUI test: `quillory`'s own entry
// that, once set up, sends a fixed list of pill commands through the
// bridge's dispatch (as the named window) and reports each answer and the
// pill's geometry to $QUILLORY_PROBE_OUT/events.jsonl, then quits through
// quit_app.
#include "commands/window.h"
#include "main/run.h"
#include "platform/shell/shell.h"

#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using platform::shell::Json;
using platform::shell::Shell;

std::string out_path;

void report(const std::string &key, const Json &value) {
    std::ofstream out(out_path, std::ios::app);
    out << Json{{"key", key}, {"value", value}}.dump() << "\n";
}

// The settings file as it is on disk now (null when absent or unreadable).
Json settings_file() {
    const char *home = std::getenv("XDG_CONFIG_HOME");
    std::ifstream in(std::string(home ? home : ".") + "/quillory/config.json");
    if (!in) return nullptr;
    return Json::parse(in, nullptr, false);
}

struct Step {
    std::string command;
    std::string label;
    Json args;
};

const std::vector<Step> STEPS = {
        // Refused to every page by the permission lists; called natively here.
        {"direct:set_widget_mode", "main", Json::object()},
        {"resize_widget_to_content", "main", {{"width", 1200.5}, {"height", 40}}},
        {"resize_widget_to_content", "main", {{"width", 0.4}, {"height", 40}}},
        {"resize_widget_to_content", "dashboard", {{"width", 300}, {"height", 60}}},
        {"resize_widget_to_content", "main", {{"width", 300}, {"height", 60}, {"bottomInset", 10}}},
        {"save_widget_position", "dashboard", Json::object()},
        {"save_widget_position", "main", Json::object()},
        {"reset_widget_position", "main", Json::object()},
        // No window may ask for a reset; the native side calls it directly.
        {"direct:reset_widget_position", "", Json::object()},
        {"quit_app", "dashboard", Json::object()},
};

struct Runner {
    Shell *shell = nullptr;
    std::size_t next = 0;
};

void dispatch(Shell &shell, const Step &step, std::size_t index) {
    if (step.command == "direct:set_widget_mode") {
        platform::shell::Invocation call;
        call.shell = &shell;
        auto done = commands::window::set_widget_mode(call);
        report("answer", Json{{"index", index}, {"command", step.command}, {"ok", done.has_value()}});
        return;
    }
    if (step.command == "direct:reset_widget_position") {
        auto done = commands::window::reset_widget_position(*shell.states().find<storage::ConfigState>());
        report("answer", Json{{"index", index},
                              {"command", step.command},
                              {"ok", done.has_value()},
                              {"value", done ? Json(nullptr) : Json(done.error())},
                              {"settings", settings_file()}});
        return;
    }
    platform::shell::Invocation call;
    call.command = step.command;
    call.body = step.args;
    call.window_label = step.label;
    call.shell = &shell;
    call.states = &shell.states();
    call.reply = platform::shell::Reply([index, step](const platform::shell::CommandResult &result) {
        report("answer", Json{{"index", index},
                              {"command", step.command},
                              {"label", step.label},
                              {"ok", result.has_value()},
                              {"value", result ? *result : result.error()},
                              {"settings", settings_file()}});
    });
    shell.dispatch(std::move(call));
}

gboolean tick(gpointer data) {
    auto *runner = static_cast<Runner *>(data);
    if (auto *pill = runner->shell->window("main")) {
        const auto size = pill->outer_size();
        const auto position = pill->outer_position();
        report("geometry", Json{{"before", runner->next},
                                {"width", size.width},
                                {"height", size.height},
                                {"x", position.x},
                                {"y", position.y}});
    }
    if (runner->next >= STEPS.size()) return G_SOURCE_REMOVE;
    const std::size_t index = runner->next++;
    dispatch(*runner->shell, STEPS[index], index);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
    const char *out = std::getenv("QUILLORY_PROBE_OUT");
    out_path = std::string(out ? out : ".") + "/events.jsonl";
    static Runner runner;
    app_main::RunHooks hooks;
    hooks.after_windows = [](Shell &shell) {
        runner.shell = &shell;
        g_timeout_add(400, tick, &runner);
    };
    const int code = app_main::run(argc, argv, hooks);
    report("exit", code);
    return code;
}
