// The program built for the settings GUI test: `quillory`'s own entry with
// a page script in the dashboard that runs a fixed list of settings and
// preference commands through the real bridge, and reports every answer and
// every event its page hears to $QUILLORY_PROBE_OUT/events.jsonl, in the
// order they arrive. Commands no page may call are run natively through the
// command table when the page asks for them; the probe also reports whether
// the pill is visible when asked (once it has reached the visibility the
// step expects, or after a limit that only ends a broken run), and quits
// through quit_app at the end.
#include "main/invoke_handler.h"
#include "main/run.h"
#include "platform/shell/shell.h"
#include "support/probe_program.h"

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using test_support::probe_program::run_reporting_exit;
using test_support::probe_program::listen_to_pages;
using test_support::probe_program::Start;
using test_support::probe_program::report;

using platform::shell::Json;
using platform::shell::Shell;

constexpr const char *PAGE_SCRIPT = R"JS(
  const bridge = () => window.__QUILLORY_BRIDGE__;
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
    ['check', false],
    ['set_widget_visibility', { visibility: 'always' }],
    ['check', true],
    ['set_preference_pill_style', { style: 'logo-only' }],
    ['set_widget_visibility', { visibility: 'sometimes' }],
    ['native', 'update_settings', { settings: { model: 'large-v3', hotkey: 'Ctrl+Alt+D', auto_punctuation: false,
                                                show_overlay: true, auto_hide_overlay_when_idle: true } }],
    ['check', false],
    ['get_settings', {}],
    ['native', 'set_auto_hide_overlay_when_idle', { enabled: false }],
    ['check', true],
    ['heard', 9], ['quit'],
  ];
  let heard = 0;
  // Resolves when the probe has looked at the pill (see on_message).
  const check = (expect, settle) => new Promise((done) => {
    window.__quilloryProbeChecked = done;
    post('check', { expect, settle });
  });
  const until = async (ready) => {
    const limit = Date.now() + 20000;  // ends a broken run only
    while (!ready() && Date.now() < limit) await sleep(10);
  };
  const run = async () => {
    if (bridge().windowLabel !== 'dashboard') return;
    for (const name of EVENTS)
      await bridge().listen(name, (e) => { heard += 1; post('event', { name, payload: e.payload }); });
    await check(true, true);
    for (const [kind, a, b] of STEPS) {
      if (kind === 'check') await check(a, false);
      else if (kind === 'heard') await until(() => heard >= a);
      else if (kind === 'quit') post(kind, null);
      else if (kind === 'native') post('native', { cmd: a, args: b });
      else {
        try { post('answer', { cmd: kind, ok: true, value: (await bridge().invoke(kind, a)) ?? null }); }
        catch (error) { post('answer', { cmd: kind, ok: false, value: error }); }
      }
    }
  };
  const wait = () => (bridge() && bridge().invoke && bridge().windowLabel ? run() : setTimeout(wait, 20));
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', wait); else wait();
)JS";

const auto started_at = std::chrono::steady_clock::now();

platform::shell::Invocation call_from_dashboard(Shell &shell, const std::string &command, Json args) {
    platform::shell::Invocation call;
    call.command = command;
    call.body = std::move(args);
    call.window_label = "dashboard";
    call.shell = &shell;
    call.states = &shell.states();
    return call;
}

bool pill_visible(Shell &shell) {
    platform::shell::Window *pill = shell.window("main");
    return pill && pill->is_visible();
}

// Waits on the main loop until the pill's visibility is `expect` (reported
// then; a limit ends a broken run with what it is), and answers the page.
// The settling look, before any step, is not reported: it also waits out
// start-up's fallback that surfaces a pill the page did not show, which
// runs 500 ms after start-up on the real clock; 3 s leaves room for a
// loaded machine, and no step may run before it or the fallback could
// undo the step.
void look_at_pill(Shell &shell, bool expect, bool settle) {
    using clock = std::chrono::steady_clock;
    struct Look {
        Shell *shell;
        bool expect, settle;
        clock::time_point limit, not_before;
    };
    const auto now = clock::now();
    auto *look = new Look{&shell, expect, settle, now + std::chrono::seconds(20),
                          settle ? started_at + std::chrono::seconds(3) : now};
    g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            auto *pending = static_cast<Look *>(data);
            const auto at = clock::now();
            const bool visible = pill_visible(*pending->shell);
            if ((visible != pending->expect || at < pending->not_before) && at < pending->limit)
                return G_SOURCE_CONTINUE;
            if (!pending->settle) report("check", Json{{"pillVisible", visible}});
            if (platform::shell::Window *dashboard = pending->shell->window("dashboard"))
                dashboard->evaluate_script("window.__quilloryProbeChecked && window.__quilloryProbeChecked()");
            delete pending;
            return G_SOURCE_REMOVE;
        },
        look);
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
        look_at_pill(shell, value.value("expect", false), value.value("settle", false));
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
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    hooks.before_windows = [](Shell &shell) {
        listen_to_pages(shell, PAGE_SCRIPT, Start::at_once,
                        [&shell](const std::string &, const Json &message) { on_message(shell, message); });
    };
    return run_reporting_exit(argc, argv, hooks);
}
