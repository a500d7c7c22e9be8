// The program built for the settings GUI test: `quillory`'s own entry with
// a page script in the dashboard that runs a fixed list of settings and
// preference commands through the real bridge, and reports every answer and
// every event its page hears to $QUILLORY_PROBE_OUT/events.jsonl, in the
// order they arrive. Commands no page may call are run natively through the
// command table when the page asks for them; the probe also reports whether
// the pill is visible when asked, and quits through quit_app at the end.
#include "main/invoke_handler.h"
#include "main/run.h"
#include "platform/shell/shell.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using platform::shell::Json;
using platform::shell::Shell;

constexpr const char *PAGE_SCRIPT = R"JS(
(() => {
  if (window.top !== window) return;
  const post = (key, value) => window.webkit.messageHandlers.quilloryProbe.postMessage({ key, value });
  const bridge = () => window.__QUILLORY_INTERNALS__;
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  const EVENTS = ['preferences-changed', 'pill-style-changed', 'auto-hide-overlay-when-idle-changed'];
  const STEPS = [
    ['set_input_gain', { gain: 0.5 }],
    ['get_input_gain', {}],
    ['set_input_gain', { gain: true }],
    ['set_launch_at_login', { enabled: false }],
    ['get_launch_at_login', {}],
    ['set_launch_at_login', { enabled: true }],
    ['get_launch_at_login', {}],
    ['set_widget_visibility', { visibility: 'hidden' }],
    ['check'],
    ['set_widget_visibility', { visibility: 'always' }],
    ['wait', 300], ['check'],
    ['set_preference_pill_style', { style: 'logo-only' }],
    ['set_widget_visibility', { visibility: 'sometimes' }],
    ['native', 'update_settings', { settings: { model: 'large-v3', hotkey: 'Ctrl+Alt+D', auto_punctuation: false,
                                                show_overlay: true, auto_hide_overlay_when_idle: true } }],
    ['wait', 300], ['check'],
    ['get_settings', {}],
    ['native', 'set_auto_hide_overlay_when_idle', { enabled: false }],
    ['wait', 300], ['check'],
    ['wait', 200], ['quit'],
  ];
  const run = async () => {
    if (bridge().windowLabel !== 'dashboard') return;
    for (const name of EVENTS) await bridge().listen(name, (e) => post('event', { name, payload: e.payload }));
    // Past the start-up's own late surfacing of the pill.
    await sleep(800);
    for (const [kind, a, b] of STEPS) {
      if (kind === 'wait') await sleep(a);
      else if (kind === 'check' || kind === 'quit') post(kind, null);
      else if (kind === 'native') post('native', { cmd: a, args: b });
      else {
        try { post('answer', { cmd: kind, ok: true, value: (await bridge().invoke(kind, a)) ?? null }); }
        catch (error) { post('answer', { cmd: kind, ok: false, value: error }); }
      }
    }
  };
  const wait = () => (bridge() && bridge().invoke && bridge().windowLabel ? run() : setTimeout(wait, 20));
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', wait); else wait();
})();
)JS";

std::string out_path;

void report(const std::string &key, const Json &value) {
    std::ofstream out(out_path, std::ios::app);
    out << Json{{"key", key}, {"value", value}}.dump() << "\n";
}

platform::shell::Invocation call_from_dashboard(Shell &shell, const std::string &command, Json args) {
    platform::shell::Invocation call;
    call.command = command;
    call.body = std::move(args);
    call.window_label = "dashboard";
    call.shell = &shell;
    call.states = &shell.states();
    return call;
}

void on_message(Shell &shell, const Json &message) {
    const std::string key = message.value("key", "");
    const Json value = message.value("value", Json());
    if (key == "native") {
        const std::string command = value.value("cmd", "");
        const app_main::Command *entry = app_main::find_command(command);
        if (!entry || !entry->routine) {
            report("answer", Json{{"cmd", command}, {"ok", false}, {"value", "not in the command table"}});
            return;
        }
        auto call = call_from_dashboard(shell, command, value.value("args", Json::object()));
        const auto result = entry->routine(call);
        report("answer",
               Json{{"cmd", command}, {"ok", result.has_value()}, {"value", result ? *result : result.error()}});
    } else if (key == "check") {
        platform::shell::Window *pill = shell.window("main");
        report("check", Json{{"pillVisible", pill && pill->is_visible()}});
    } else if (key == "quit") {
        auto call = call_from_dashboard(shell, "quit_app", Json::object());
        call.reply = platform::shell::Reply([](const platform::shell::CommandResult &) {});
        shell.dispatch(std::move(call));
    } else {
        report(key, value);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *out = std::getenv("QUILLORY_PROBE_OUT");
    out_path = std::string(out ? out : ".") + "/events.jsonl";
    app_main::RunHooks hooks;
    hooks.before_windows = [](Shell &shell) {
        shell.add_init_script(PAGE_SCRIPT);
        shell.add_message_channel("quilloryProbe",
                                  [&shell](const std::string &, const Json &message) { on_message(shell, message); });
    };
    const int code = app_main::run(argc, argv, hooks);
    report("exit", code);
    return code;
}
