// The program built for the page GUI test: `quillory`'s own entry with a
// page script that watches each window's theme, has the dashboard page
// broadcast Light once both windows have drawn,
// then leaves a rejected promise unhandled in the dashboard page. The pictures of both
// windows go to $QUILLORY_PROBE_OUT; reports to events.jsonl there, one
// JSON object a line. Crash reports go wherever SENTRY_DSN points, trusting
// QUILLORY_PROBE_CRASH_CA.
#include "main/run.h"
#include "platform/shell/main_thread.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace {

using platform::shell::Json;
using platform::shell::Shell;

constexpr const char *PAGE_SCRIPT = R"JS(
(() => {
  if (window.top !== window) return;
  const post = (key, value) => window.webkit.messageHandlers.quilloryProbe.postMessage({ key, value });
  const reportTheme = () => post('theme', {
    id: document.documentElement.dataset.theme || null,
    stored: localStorage.getItem('quillory-theme'),
  });
  // Ready once the page has rendered and its effects (the theme listeners
  // among them) have run, two tasks later. No animation frame: the pill's
  // window is hidden and would never draw one.
  const whenDrawn = (done) => {
    const check = () => {
      const root = document.getElementById('root');
      if (!root || !root.firstElementChild) return false;
      setTimeout(() => setTimeout(done, 0), 0);
      return true;
    };
    if (check()) return;
    const observer = new MutationObserver(() => { if (check()) observer.disconnect(); });
    observer.observe(document, { childList: true, subtree: true });
  };
  // The theme chooser sits in the dashboard's views, behind sign-in, which
  // this build cannot give: the dashboard page sends what its chooser sends.
  window.__probeChooseLight = async () => {
    try {
      localStorage.setItem('quillory-theme', 'light');
      await window.__QUILLORY_INTERNALS__.invoke('broadcast_theme_change', { theme: 'light' });
      post('chose', 'light');
    } catch (error) { post('chose', String(error)); }
  };
  window.__probeFail = () => {
    // A rejection nobody handles: unlike an error thrown by this injected
    // script, its reason reaches the page's handlers whole.
    setTimeout(() => { Promise.reject(new TypeError('Probe failure for ada@example.com in /home/ada/notes.txt')); }, 0);
    // Commands are served in order: once this answers, the report before it was relayed.
    setTimeout(async () => {
      try {
        await window.__QUILLORY_INTERNALS__.invoke('plugin:crash-relay|breadcrumb', { breadcrumb: { category: 'ui', message: 'probe', level: 'info' } });
        post('relayed', true);
      } catch (error) { post('relayed', String(error)); }
    }, 0);
  };
  // Settled once the intro splash (the dashboard's, once per session) is gone.
  const whenSettled = (done) => {
    const check = () => document.getElementById('root')?.firstElementChild && !document.querySelector('[data-launch-splash]');
    if (check()) return done();
    const observer = new MutationObserver(() => { if (check()) { observer.disconnect(); done(); } });
    observer.observe(document, { childList: true, subtree: true });
  };
  const start = () => {
    new MutationObserver(reportTheme).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    whenDrawn(() => { reportTheme(); post('drawn', true); });
    // ... and every entrance animation of what replaced it has run.
    whenSettled(() => setTimeout(() => {
      const finite = document.getAnimations().filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity);
      Promise.all(finite.map((a) => a.finished.catch(() => undefined))).then(() => post('settled', document.body.innerText));
    }, 0));
  };
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', start); else start();
})();
)JS";

std::mutex out_mutex;
std::string out_dir;

void report(const std::string &key, const Json &value, const std::string &label = "") {
    std::lock_guard lock(out_mutex);
    std::ofstream out(out_dir + "/events.jsonl", std::ios::app);
    out << Json{{"key", key}, {"label", label}, {"value", value}}.dump() << "\n";
}

void dispatch_quit(Shell &shell) {
    platform::shell::Invocation call;
    call.command = "quit_app";
    call.window_label = "dashboard";
    call.shell = &shell;
    call.states = &shell.states();
    call.reply = platform::shell::Reply([](const platform::shell::CommandResult &) {});
    shell.dispatch(std::move(call));
}

struct Walk {
    Shell *shell = nullptr;
    std::set<std::string> drawn, settled;
    bool chose = false, pill_light = false, pictured = false, failed = false;
    int pictures_pending = 0;

    void on_message(const std::string &label, const Json &message) {
        if (!message.is_object() || !message.contains("key") || !message["key"].is_string()) return;
        const std::string key = message["key"].get<std::string>();
        const Json value = message.contains("value") ? message["value"] : Json();
        report(key, value, label);
        if (key == "drawn") drawn.insert(label);
        if (drawn.size() == 2 && !chose) {
            chose = true;
            if (auto *dashboard = shell->window("dashboard")) dashboard->evaluate_script("window.__probeChooseLight()");
        }
        const bool light = value.is_object() && value.contains("id") && value["id"] == "light";
        if (key == "settled") settled.insert(label);
        if (key == "theme" && label == "main" && light) pill_light = true;
        if (pill_light && settled.size() == 2 && !pictured) {
            pictured = true;
            take_pictures();
        }
        if (key == "relayed") dispatch_quit(*shell);
    }

    void take_pictures() {
        // The pill is hidden until the page asks for it; show it for its picture.
        if (auto *pill = shell->window("main")) gtk_widget_show(pill->gtk_window());
        for (const char *label : {"main", "dashboard"}) {
            auto *window = shell->window(label);
            if (!window) continue;
            ++pictures_pending;
            const std::string name = label;
            window->snapshot_png(out_dir + "/" + name + ".png", [this, name](std::optional<std::string> error) {
                report("picture", error ? Json(*error) : Json("ok"), name);
                if (--pictures_pending == 0 && !failed) {
                    failed = true;
                    if (auto *dashboard = shell->window("dashboard")) dashboard->evaluate_script("window.__probeFail()");
                }
            });
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    const char *out = std::getenv("QUILLORY_PROBE_OUT");
    out_dir = out ? out : ".";
    static Walk walk;
    app_main::RunHooks hooks;
    if (const char *ca = std::getenv("QUILLORY_PROBE_CRASH_CA")) hooks.crash_ca_file = ca;
    hooks.before_windows = [](Shell &shell) {
        walk.shell = &shell;
        shell.add_init_script(PAGE_SCRIPT);
        shell.add_message_channel("quilloryProbe",
                                  [](const std::string &label, const Json &message) { walk.on_message(label, message); });
    };
    const int code = app_main::run(argc, argv, hooks);
    report("exit", code);
    return code;
}
