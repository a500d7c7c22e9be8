// The program built for the pill-commands GUI test: `quillory`'s own entry
// that, once set up and once both pages listen for "lock-position-changed",
// runs a fixed list of steps and reports each answer, the pill's geometry,
// the zone stores and the settings file to $QUILLORY_PROBE_OUT/events.jsonl,
// then quits through quit_app.
//
// A step goes either through the bridge as the page sends it (the window's
// permission list applies), or straight to the command table as native code
// calls it (no permission list), or is a native action on the pill.
#include "commands/window.h"
#include "main/invoke_handler.h"
#include "main/run.h"
#include "platform/shell/shell.h"
#include "utils/cursor_follow.h"
#include "utils/hover_watch.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using platform::shell::Json;
using platform::shell::Shell;

constexpr const char *PAGE_SCRIPT = R"JS(
(() => {
  if (window.top !== window) return;
  const post = (key, value) => window.webkit.messageHandlers.quilloryProbe.postMessage({ key, value });
  const bridge = () => window.__QUILLORY_INTERNALS__;
  const start = async () => {
    await bridge().listen('lock-position-changed', (e) => post('lockEvent', e.payload));
    post('listening', bridge().windowLabel);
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

// The settings file as it is on disk now (null when absent or unreadable).
Json settings_file() {
    const char *home = std::getenv("XDG_CONFIG_HOME");
    std::ifstream in(std::string(home ? home : ".") + "/quillory/config.json");
    if (!in) return nullptr;
    return Json::parse(in, nullptr, false);
}

// What the zone stores and the dragging flag hold now.
Json native_state() {
    namespace hw = utils::hover_watch;
    Json state;
    {
        std::lock_guard lock(hw::POINTER_ZONES.lock);
        state["pointerZones"] = hw::POINTER_ZONES.value.size();
    }
    {
        std::lock_guard lock(hw::INPUT_ZONES.lock);
        state["inputZones"] = hw::INPUT_ZONES.value ? Json(hw::INPUT_ZONES.value->size()) : Json(nullptr);
    }
    state["dragging"] = utils::cursor_follow::WIDGET_DRAGGING.load();
    return state;
}

enum class Via { bridge, table, native };

struct Step {
    Via via;
    std::string command;
    std::string label;
    Json args;
};

Json zone_list(std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back({{"x", i}, {"y", 0}, {"width", 10}, {"height", 10}});
    return list;
}

const std::vector<Step> STEPS = {
        // 0-8: fitting, saving and resetting.
        {Via::table, "set_widget_mode", "main", Json::object()},
        {Via::bridge, "resize_widget_to_content", "main", {{"width", 1200.5}, {"height", 40}}},
        {Via::bridge, "resize_widget_to_content", "main", {{"width", 0.4}, {"height", 40}}},
        {Via::bridge, "resize_widget_to_content", "dashboard", {{"width", 300}, {"height", 60}}},
        {Via::bridge, "resize_widget_to_content", "main", {{"width", 300}, {"height", 60}, {"bottomInset", 10}}},
        {Via::bridge, "save_widget_position", "dashboard", Json::object()},
        {Via::bridge, "save_widget_position", "main", Json::object()},
        {Via::bridge, "reset_widget_position", "main", Json::object()},
        {Via::table, "reset_widget_position", "", Json::object()},
        // 9-10: the two sizes.
        {Via::table, "set_setup_mode", "main", Json::object()},
        {Via::table, "set_widget_mode", "main", Json::object()},
        // 11-17: hiding, showing and the overlay setting.
        {Via::bridge, "hide_widget_window", "main", Json::object()},
        {Via::table, "hide_widget_window", "dashboard", Json::object()},
        {Via::bridge, "show_widget_window", "main", Json::object()},
        {Via::table, "set_overlay_visible", "dashboard", Json::object()},
        {Via::table, "set_overlay_visible", "dashboard", {{"visible", false}}},
        {Via::bridge, "show_widget_window", "main", Json::object()},
        {Via::table, "set_overlay_visible", "dashboard", {{"visible", true}}},
        // 18-21: locking the position.
        {Via::table, "set_lock_position", "dashboard", {{"enabled", true}}},
        {Via::table, "get_lock_position", "dashboard", Json::object()},
        {Via::table, "set_lock_position", "dashboard", {{"enabled", false}}},
        {Via::table, "get_lock_position", "dashboard", Json::object()},
        // 22: kept where the lock put it, for the re-anchor below.
        {Via::bridge, "save_widget_position", "main", Json::object()},
        // 23-26: cursor follow (an X11 session here).
        {Via::table, "set_cursor_follow_enabled", "dashboard", {{"enabled", false}}},
        {Via::table, "get_cursor_follow_enabled", "dashboard", Json::object()},
        {Via::table, "set_cursor_follow_enabled", "dashboard", {{"enabled", true}}},
        {Via::table, "get_cursor_follow_enabled", "dashboard", Json::object()},
        // 27-32: interactive regions and dragging.
        {Via::bridge,
         "set_widget_cursor_zones",
         "main",
         {{"zones", Json::array({{{"x", 1}, {"y", 2}, {"width", 30}, {"height", 20}, {"radius", 10}},
                                 Json::array({40, 2, 30, 20})})},
          {"inputZones", zone_list(3)}}},
        {Via::bridge, "set_widget_cursor_zones", "main", {{"zones", zone_list(5)}}},
        {Via::bridge, "set_widget_cursor_zones", "main", {{"zones", zone_list(2)}, {"hoverZones", zone_list(65)}}},
        {Via::bridge, "set_widget_cursor_zones", "main", {{"zones", Json::array({Json::array({1, 2, 3})})}}},
        {Via::table, "set_widget_cursor_zones", "dashboard", {{"zones", zone_list(1)}}},
        {Via::bridge, "set_widget_dragging", "main", {{"dragging", true}}},
        // 33-36: a pill off every monitor comes back to its saved place
        // when surfaced; a notice shows a hidden pill.
        {Via::native, "move_off_screen", "main", Json::object()},
        {Via::native, "surface_widget_window", "main", Json::object()},
        {Via::table, "hide_widget_window", "main", Json::object()},
        {Via::bridge, "reveal_widget_for_notification", "main", Json::object()},
        {Via::bridge, "quit_app", "dashboard", Json::object()},
};

struct Runner {
    Shell *shell = nullptr;
    std::size_t next = 0;
    int listening = 0;
    bool started = false;
};

Json answer_of(std::size_t index, const Step &step, const platform::shell::CommandResult &result) {
    return Json{{"index", index},
                {"command", step.command},
                {"label", step.label},
                {"ok", result.has_value()},
                {"value", result ? *result : result.error()},
                {"settings", settings_file()},
                {"native", native_state()}};
}

void dispatch(Shell &shell, const Step &step, std::size_t index) {
    if (step.via == Via::native) {
        if (step.command == "move_off_screen") {
            if (auto *pill = shell.window("main")) pill->set_position({5000, 5000});
        } else {
            commands::window::surface_widget_window(shell);
        }
        report("answer", answer_of(index, step, Json(nullptr)));
        return;
    }
    platform::shell::Invocation call;
    call.command = step.command;
    call.body = step.args;
    call.window_label = step.label;
    call.shell = &shell;
    call.states = &shell.states();
    call.reply = platform::shell::Reply([index, step](const platform::shell::CommandResult &result) {
        report("answer", answer_of(index, step, result));
    });
    if (step.via == Via::bridge)
        shell.dispatch(std::move(call));
    else
        app_main::invoke_handler(call);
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
                                {"y", position.y},
                                {"visible", pill->is_visible()},
                                {"onTop", pill->always_on_top()},
                                {"skipTaskbar", gtk_window_get_skip_taskbar_hint(GTK_WINDOW(pill->gtk_window())) != 0}});
    }
    if (runner->next >= STEPS.size()) return G_SOURCE_REMOVE;
    const std::size_t index = runner->next++;
    dispatch(*runner->shell, STEPS[index], index);
    return G_SOURCE_CONTINUE;
}

Runner runner;

}  // namespace

int main(int argc, char **argv) {
    const char *out = std::getenv("QUILLORY_PROBE_OUT");
    out_path = std::string(out ? out : ".") + "/events.jsonl";
    app_main::RunHooks hooks;
    hooks.before_windows = [](Shell &shell) {
        shell.add_init_script(PAGE_SCRIPT);
        shell.add_message_channel("quilloryProbe", [](const std::string &label, const Json &message) {
            const std::string key = message.value("key", "");
            if (key == "lockEvent") report("lockEvent", Json{{"label", label}, {"payload", message.value("value", Json())}});
            // The steps start once both pages hear the lock event.
            if (key == "listening" && ++runner.listening == 2 && !runner.started) {
                runner.started = true;
                g_timeout_add(300, tick, &runner);
            }
        });
    };
    hooks.after_windows = [](Shell &shell) { runner.shell = &shell; };
    const int code = app_main::run(argc, argv, hooks);
    report("exit", code);
    return code;
}
