// The program built for its GUI test: the same shell, context, navigation
// policy and command table as `quillory`, plus a page script that drives
// each window through the page's own bridge client and reports back on a
// separate message channel. The command bridge and its permission table
// are exactly the program's; nothing here adds a command or a grant.
//
// quillory_shell_probe OUTPUT_DIR  -> OUTPUT_DIR/results.json, main.png, dashboard.png
#include "commands/app.h"
#include "main/run.h"
#include "support/probe_program.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace {

using test_support::probe_program::listen_to_pages;
using test_support::probe_program::Start;

using platform::shell::Json;
using platform::shell::Shell;

// The script expects a `post(key, value)` function in scope and only defines `start`; it neither
// declares `post` nor calls `start` itself. `settle` turns each bridge call into a plain value, `{
// ok }` or `{ error }`, so a refused command is reported like any other answer and does not stop
// the steps after it. The order matters: 'label' is posted first and triggers the pictures, while
// 'listening' comes last, once both event listeners and the link exist, because the native side
// emits its event and schedules its click on that report.
constexpr const char *PROBE_SCRIPT = R"JS(
  post('loaded', location.href);
  const bridge = () => window.__QUILLORY_BRIDGE__;
  const settle = async (cmd, args) => {
    try { return { ok: await bridge().invoke(cmd, args) }; } catch (error) { return { error }; }
  };
  window.__probeBroadcast = async () => post('broadcast', await settle('broadcast_theme_change', { theme: 'light' }));
  const start = async () => {
    const label = bridge().windowLabel;
    post('label', await settle('get_window_label'));
    post('forbidden', await settle(label === 'main' ? 'get_settings' : 'start_recording'));
    post('denied', await settle('transcribe', {}));
    post('version', await settle('plugin:app|version'));
    post('packageType', await settle('plugin:app|bundle_type'));
    post('updateState', await settle('get_app_update_state', {}));
    // The model commands: which window may call which, and a refusal of the
    // model selection as the page receives it. Nothing here changes a model.
    const models = {};
    for (const [cmd, args] of [
      ['select_transcription_target', { request: { requestId: 'bad id', target: { kind: 'cloud', language: null } } }],
      ['get_transcription_snapshot', {}], ['get_model_operation', { jobId: 'none' }],
      ['cancel_model_operation', { jobId: 'none' }], ['get_models', {}], ['delete_model', { modelName: 'no-such-model' }],
      ['download_model', {}], ['load_model', {}], ['set_transcription_mode', {}], ['set_cloud_language', {}],
      ['get_transcription_mode', {}], ['any_model_downloaded', {}], ['is_model_loaded', {}],
      ['set_cloud_provider', {}], ['get_cloud_provider', {}],
    ]) models[cmd] = await settle(cmd, args);
    post('models', models);
    post('unknown', await settle('no_such_command'));
    post('badArgs', await settle('broadcast_theme_change', {}));
    // Arguments nested far too deep: the page's own client refuses them (WebKit
    // would never deliver them), the native side what a page posts past it.
    const nested = (levels) => { let v = 'light'; for (let i = 1; i < levels; ++i) v = [v]; return v; };
    post('deepArgs', await settle('broadcast_theme_change', { theme: nested(200000) }));
    post('deepPosted', await window.webkit.messageHandlers.quillory.postMessage(
      { cmd: 'broadcast_theme_change', args: { theme: nested(1000) } }));
    await bridge().listen('quillory-probe', (e) => post('event', e.payload));
    await bridge().listen('theme-changed', (e) => post('theme', e.payload));
    // The policy header forbids inline scripts; a page script must not be able to add one.
    window.addEventListener('securitypolicyviolation', (e) => post('violation', e.violatedDirective), { once: true });
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.head.append(inline);
    post('inlineScriptRan', window.__inlineRan === true);
    post('badEvent', await settle('plugin:event|listen', { event: '' }));
    post('windowOpen', window.open('https://example.com/popup') === null);
    // A link over the whole page that the test clicks with the pointer.
    const link = document.createElement('a');
    link.href = 'https://example.com/tab';
    link.target = '_blank';
    link.style.cssText = 'position:fixed;inset:0;display:block;z-index:9';
    document.body.append(link);
    const before = location.href;
    location.href = 'https://example.com/outside';
    setTimeout(() => post('afterNavigation', { before, after: location.href }), 500);
    post('listening', true);
  };
)JS";

// Collects what both pages report and decides when the run is over. GLib timers, window callbacks
// and the page listener hold its address, so it must stay in place until the main loop has ended;
// main keeps it in its own frame around app_main::run.
struct Probe {
    std::string out;
    Shell *shell = nullptr;
    // Keyed by window label, then by report key, as in results["main"]["theme"]. finish() adds
    // "finish" and "refusals" at the top level beside the labels.
    Json results = Json::object();
    // Sets instead of counters: a page that reports twice still counts as one window, so a size of
    // 2 means both windows have got that far.
    std::set<std::string> listening, labelled;
    // One-way latches. Reports keep arriving after each condition first holds, and without these
    // the pictures, the emitted event and the results file would be repeated.
    bool emitted = false, snapshotting = false, finished = false;
    int snapshots_pending = 0;

    // Reached from a page report, a finished picture, the end of a click watch or the 30 second
    // timer. The first caller wins and its reason is written as "finish"; later calls return at
    // once.
    void finish(const char *why) {
        if (finished) return;
        finished = true;
        results["finish"] = why;
        results["refusals"] = Json::array();
        for (const auto &r : shell->refusals())
            results["refusals"].push_back({{"kind", r.kind}, {"label", r.label}, {"url", r.url}});
        for (const auto &label : shell->window_labels())
            if (auto *w = shell->window(label)) {
                // The URI can be null when nothing was loaded, so it is stored as an empty string
                // in that case.
                const char *uri = webkit_web_view_get_uri(w->webview());
                results[label]["finalUri"] = uri ? uri : "";
            }
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the program is told to quit.
        std::ofstream(out + "/results.json") << results.dump(2);
        commands::app::quit_app_impl(*shell);
    }

    // Each window must have all five keys, whatever their values: a picture that failed still
    // counts, because its error text is stored under "snapshot". "theme" is required of both
    // windows although only the dashboard broadcasts, so the change has to reach the other page
    // too.
    bool complete() const {
        for (const char *label : {"main", "dashboard"}) {
            if (!results.contains(label)) return false;
            for (const char *key : {"event", "theme", "afterNavigation", "snapshot", "clicked"})
                if (!results[label].contains(key)) return false;
        }
        // Only the dashboard is asked to run __probeBroadcast, so only it owes this key. The loop
        // above has already shown that its entry exists.
        return results["dashboard"].contains("broadcast");
    }

    // Entry point for page messages. One without a "key" is ignored, one without a "value" is
    // stored as null, and a repeated key replaces the earlier report. State is updated before the
    // checks below, so the report that completes a condition also acts on it.
    void on_report(const std::string &label, const Json &message) {
        if (!message.is_object() || !message.contains("key")) return;
        const std::string key = message["key"].get<std::string>();
        results[label][key] = message.value("value", Json());
        if (key == "label") labelled.insert(label);
        if (key == "listening") {
            listening.insert(label);
            click_later(label);
        }
        // Waits for the second window's label, so one timer serves both pictures.
        if (labelled.size() == 2 && !snapshotting) {
            snapshotting = true;
            // Give both pages a moment to paint before taking their pictures.
            g_timeout_add(700, [](gpointer self) {
                static_cast<Probe *>(self)->take_snapshots();
                return G_SOURCE_REMOVE;
            }, this);
        }
        // Emitting before both pages listen would lose the event for the slower one, and
        // complete() would never hold. The join makes the worker's emit return before the
        // broadcast is started; it also blocks this thread, so emit must be able to return without
        // the main loop turning.
        if (listening.size() == 2 && !emitted) {
            emitted = true;
            // An event from a thread other than the main one.
            std::thread([this]() { (void)shell->emit("quillory-probe", Json{{"from", "worker"}}); }).join();
            if (auto *dashboard = shell->window("dashboard")) dashboard->evaluate_script("window.__probeBroadcast()");
        }
        if (complete()) finish("complete");
    }

    // A real pointer click on the page's full-page link (after the
    // pictures, which must show the page as it loaded). Done once the shell
    // has refused the new window it opens; under load that can take a while,
    // and a click that went nowhere is repeated.
    struct ClickWatch {
        Probe *probe;
        std::string label;
        // Polls made so far, 100 ms apart.
        int ticks = 0;
    };

    // Looks in the same refusal list that finish() writes out, matched by window, so one page's
    // refusal does not end the other's watch.
    bool refused_new_window(const std::string &label) const {
        for (const auto &r : shell->refusals())
            if (r.label == label && r.kind == "new-window") return true;
        return false;
    }

    // Two timers share one heap-allocated ClickWatch, because GLib callbacks are plain functions
    // with a single data pointer. The first clicks once after 1.2 seconds and passes the watch on
    // to the second, which polls and deletes it on its last tick.
    void click_later(const std::string &label) {
        g_timeout_add(1200, [](gpointer data) -> gboolean {
            auto *watch = static_cast<ClickWatch *>(data);
            if (auto *w = watch->probe->shell->window(watch->label)) click(GTK_WIDGET(w->webview()));
            g_timeout_add(100, [](gpointer later) -> gboolean {
                auto *polled = static_cast<ClickWatch *>(later);
                Probe *probe = polled->probe;
                const bool refused = probe->refused_new_window(polled->label);
                // The tick count rises only while no refusal is found. Ticks 1 to 149 continue and
                // the 150th gives up, about 15 seconds in; ticks 20, 40 and so on up to 140 click
                // again, seven repeats at most.
                if (!refused && ++polled->ticks < 150) {
                    if (polled->ticks % 20 == 0)
                        if (auto *w = probe->shell->window(polled->label)) click(GTK_WIDGET(w->webview()));
                    return G_SOURCE_CONTINUE;
                }
                // Set when the watch ends, whether the refusal came or the ticks ran out. The
                // "refusals" list in the results tells which it was.
                probe->results[polled->label]["clicked"] = true;
                // The watch is gone after this, which is why the probe pointer was copied out of
                // it first.
                delete polled;
                if (probe->complete()) probe->finish("complete");
                return G_SOURCE_REMOVE;
            }, watch);
            return G_SOURCE_REMOVE;
        }, new ClickWatch{this, label});
    }

    // Moves the X pointer into the widget (a quarter in from its top left,
    // clear of the other window) and clicks through XTEST, as a user would.
    static void click(GtkWidget *widget) {
        // The widget must be realised, since it has no GdkWindow before that.
        GdkWindow *target = gtk_widget_get_window(widget);
        int x = 0, y = 0;
        // XTEST moves the pointer in screen coordinates, so the window's origin is added. A window
        // at (100, 50) that is 400 by 200 is clicked at (200, 100).
        gdk_window_get_origin(target, &x, &y);
        x += gdk_window_get_width(target) / 4;
        y += gdk_window_get_height(target) / 4;
        // Valid only when GDK runs on its X11 backend.
        Display *display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        // Xlib buffers requests; the flush sends the motion, press and release without waiting for
        // an answer.
        XFlush(display);
    }

    void take_snapshots() {
        for (const char *label : {"main", "dashboard"}) {
            auto *w = shell->window(label);
            // A missing window is skipped, so its "snapshot" key never arrives and the run ends by
            // timeout.
            if (!w) continue;
            const std::string name = label;
            w->snapshot_png(out + "/" + name + ".png", [this, name](std::optional<std::string> error) {
                // The callback may be the last thing awaited, so it checks for completion itself.
                results[name]["snapshot"] = error ? *error : std::string("ok");
                if (complete()) finish("complete");
            });
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quillory_shell_probe OUTPUT_DIR\n");
        return 2;
    }
    Probe probe;
    probe.out = argv[1];
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    hooks.before_windows = [&](Shell &shell) {
        // Set before listening starts, because on_report uses the shell.
        probe.shell = &shell;
        listen_to_pages(shell, PROBE_SCRIPT, Start::when_bridge_ready,
                        [&](const std::string &label, const Json &message) { probe.on_report(label, message); });
    };
    hooks.after_windows = [&](Shell &shell) {
        // Channels added once windows exist (the shell's list grows and
        // moves): the windows' own channel must still reach its handler.
        for (int i = 0; i < 32; ++i) shell.add_message_channel("unused" + std::to_string(i), [](auto &, auto &) {});
        // The pill is created hidden; show it so its page can be pictured.
        if (auto *pill = shell.window("main")) pill->show();
        // Bounds the whole run, so a page that never reports still leaves a results file, with
        // "timeout" as its reason.
        g_timeout_add_seconds(30, [](gpointer self) {
            static_cast<Probe *>(self)->finish("timeout");
            return G_SOURCE_REMOVE;
        }, &probe);
    };
    // Only the program name is passed on; the output directory is the probe's own argument.
    char *program[] = {argv[0]};
    return app_main::run(1, program, hooks);
}
