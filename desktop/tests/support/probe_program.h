// What the probe programs (the program built for one GUI test, with hooks of
// the test's own) share: where their reports go, the report file written one
// JSON object a line from any thread, the settings file as it is on disk,
// the page script and the channel it reports on, the run that reports how
// it ended, and quitting the way the dashboard does.
#pragma once

#include "main/run.h"
#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"
#include "support/shell_call.h"
#include "support/strict_runtime.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace test_support::probe_program {

using Json = platform::shell::Json;

// A variable of the environment; empty when unset.
inline std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// $QUILLORY_PROBE_OUT, where the test collects reports and pictures; the
// working folder when it is unset.
inline std::string out_dir() {
    const std::string dir = env("QUILLORY_PROBE_OUT");
    return dir.empty() ? "." : dir;
}

// Appends `line` to events.jsonl in out_dir(). The pages, the main loop and
// the probe's own threads all report: a line is never split by another.
inline void write_line(const Json &line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::ofstream out(out_dir() + "/events.jsonl", std::ios::app);
    out << line.dump() << "\n";
}

// The plain report: {"key": key, "value": value}.
inline void report(const std::string &key, const Json &value) { write_line(Json{{"key", key}, {"value", value}}); }

// The settings file as it is on disk now (null when absent or unreadable).
inline Json settings_file() {
    const std::string home = env("XDG_CONFIG_HOME");
    std::ifstream in((home.empty() ? std::string(".") : home) + "/quillory/config.json");
    if (!in) return nullptr;
    return Json::parse(in, nullptr, false);
}

// Asks for quit_app as the dashboard's page does; the answer is dropped.
inline void dispatch_quit(platform::shell::Shell &shell) {
    dispatch_through_shell(shell, "quit_app", Json::object(), "dashboard",
                           [](const platform::shell::CommandResult &) {});
}

// ---- The page side ----------------------------------------------------------------

// The message channel the pages report on: post(key, value) in a page
// script arrives as {"key", "value"} with the window's label.
inline constexpr std::string_view CHANNEL = "quilloryProbe";

enum class Start {
    at_once,
    // The body defines start(), called once the page's bridge can invoke
    // (the page's own scripts install it after the probe's).
    when_bridge_ready,
};

// `body` run in the top frame of every window (not in its frames), with
// post(key, value) defined.
inline std::string page_script(std::string_view body, Start start = Start::at_once) {
    std::string script = "(() => {\n  if (window.top !== window) return;\n"
                         "  const post = (key, value) => window.webkit.messageHandlers.";
    script += CHANNEL;
    script += ".postMessage({ key, value });\n";
    script += body;
    if (start == Start::when_bridge_ready)
        script += "  const wait = () => (bridge() && bridge().invoke ? start() : setTimeout(wait, 20));\n"
                  "  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', wait); else wait();\n";
    script += "})();\n";
    return script;
}

// What the dashboard walks of the probes share, for a page script to
// splice in where its walk begins: until(find, what, ms) answers find()'s
// first truthy answer (its limit only ends a broken run), and
// button(name, root) finds a button by its text or its accessible name.
inline constexpr std::string_view WALK_HELPERS = R"JS(
  const until = (find, what, ms = 30000) => new Promise((resolve, reject) => {
    const started = Date.now();
    const check = () => {
      const found = find();
      if (found) return resolve(found);
      if (Date.now() - started > ms) return reject(new Error('never saw ' + what));
      setTimeout(check, 25);
    };
    check();
  });
  const button = (name, root = document) => [...root.querySelectorAll('button')].find((b) =>
    b.textContent.trim() === name || b.getAttribute('aria-label') === name);
)JS";

// Installs the page script of `body` in every page and hands what the pages
// post to `handler`; from hooks.before_windows, so the first load runs it.
inline void listen_to_pages(platform::shell::Shell &shell, std::string_view body, Start start,
                            platform::shell::Shell::ChannelHandler handler) {
    shell.add_init_script(page_script(body, start));
    shell.add_message_channel(std::string(CHANNEL), std::move(handler));
}

// ---- The run --------------------------------------------------------------------

// Where a probe's program asks for what it would ask of the maker's
// services when the test stands in none of its own: a closed port on
// 127.0.0.1, which refuses at once.
inline constexpr const char *NOBODY = "https://127.0.0.1:9";

// The hooks every probe starts from: the self-update check and the account
// service asked of NOBODY instead of the maker's hosts (the web site is
// only named in what the browser is given to open). A probe that stands in
// one of them replaces its entry.
inline app_main::RunHooks local_hooks() {
    app_main::RunHooks hooks;
    hooks.updater_settings = [](platform::updater::Settings &settings) {
        settings.manifest_url = std::string(NOBODY) + "/latest.json";
    };
    hooks.api_base_url = NOBODY;
    return hooks;
}

// The program's own entry with the probe's hooks; reports {"exit": code}
// when it returns.
inline int run_reporting_exit(int argc, char **argv, const app_main::RunHooks &hooks) {
    const int code = app_main::run(argc, argv, hooks);
    report("exit", code);
    return code;
}

}  // namespace test_support::probe_program
