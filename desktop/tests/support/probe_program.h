// What the probe programs (the program built for one GUI test, with hooks of
// the test's own) share: where their reports go, the report file written one
// JSON object a line from any thread, the settings file as it is on disk,
// and quitting the way the dashboard does.
#pragma once

#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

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
    platform::shell::Invocation call;
    call.command = "quit_app";
    call.window_label = "dashboard";
    call.shell = &shell;
    call.states = &shell.states();
    call.reply = platform::shell::Reply([](const platform::shell::CommandResult &) {});
    shell.dispatch(std::move(call));
}

}  // namespace test_support::probe_program
