// The program built for the page GUI test: `quillory`'s own entry with a
// page script that watches each window's theme, has the dashboard page
// broadcast Light once both windows have drawn,
// then leaves a rejected promise unhandled in the dashboard page. The pictures of both
// windows go to $QUILLORY_PROBE_OUT; reports to events.jsonl there, one
// JSON object a line. Last, it drags the pill with the X pointer (XTEST),
// as a user would, and reports where the window went and what was saved. Crash reports go wherever SENTRY_DSN points, trusting
// QUILLORY_PROBE_CRASH_CA.
#include "main/run.h"
#include "platform/shell/main_thread.h"
#include "utils/cursor_follow.h"
#include "utils/hover_watch.h"
#include "support/probe_program.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace {

using test_support::probe_program::listen_to_pages;
using test_support::probe_program::Start;
using test_support::probe_program::dispatch_quit;
using test_support::probe_program::out_dir;

using platform::shell::Json;
using platform::shell::Shell;

// Runs inside the pages and talks to Walk in two ways: post() sends a key and a value that
// on_message receives, and Walk calls the two window.__probe functions by name through
// evaluate_script. The keys drawn, theme, settled and relayed drive the run, and pointermove lets
// the drag go on. Renaming one on this side alone leaves the run waiting for a message that never
// comes.
constexpr const char *PAGE_SCRIPT = R"JS(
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
      await window.__QUILLORY_BRIDGE__.invoke('broadcast_theme_change', { theme: 'light' });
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
        await window.__QUILLORY_BRIDGE__.invoke('plugin:crash-relay|breadcrumb', { breadcrumb: { category: 'ui', message: 'probe', level: 'info' } });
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
  // What the pointer does on the page, for the drag below.
  for (const type of ['pointerdown', 'pointermove', 'pointerup', 'click'])
    document.addEventListener(type, (e) => post('pointer', type), true);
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
)JS";

// The label is the window a message came from; it stays empty for records that belong to no
// window, such as the drag and the exit code.
void report(const std::string &key, const Json &value, const std::string &label = "") {
    test_support::probe_program::write_line(Json{{"key", key}, {"label", label}, {"value", value}});
}

// Holds how far the run has got. Messages push it on: two windows drawn, Light chosen, the pill
// light and both windows settled, pictures taken, the rejection provoked, its relay answered, the
// drag, then quit. The flags chose, pictured and failed are latches that let their step happen
// once; failed means the rejection was asked for, not that something went wrong. Only pill_hovered
// is ever cleared again.
struct Walk {
    Shell *shell = nullptr;
    // Sets of window labels, so a page that reports twice still counts once and a size of 2 means
    // two different windows.
    std::set<std::string> drawn, settled;
    bool chose = false, pill_light = false, pictured = false, failed = false, pill_hovered = false;
    int pictures_pending = 0;

    // Every well-formed message is written out before it is acted on, so the record also shows
    // those that drive nothing. A missing value becomes null. The conditions are tested again on
    // each message, because the two windows report in no fixed order.
    void on_message(const std::string &label, const Json &message) {
        if (!message.is_object() || !message.contains("key") || !message["key"].is_string()) return;
        const std::string key = message["key"].get<std::string>();
        const Json value = message.contains("value") ? message["value"] : Json();
        report(key, value, label);
        if (key == "drawn") drawn.insert(label);
        // The set keeps its size of 2 for the rest of the run, so without the latch each later
        // message would choose Light again.
        if (drawn.size() == 2 && !chose) {
            chose = true;
            if (auto *dashboard = shell->window("dashboard")) dashboard->evaluate_script("window.__probeChooseLight()");
        }
        // Other keys carry booleans or strings, and indexing a const value needs the key to exist,
        // so both checks must come before the lookup.
        const bool light = value.is_object() && value.contains("id") && value["id"] == "light";
        if (key == "settled") settled.insert(label);
        if (key == "theme" && label == "main" && light) pill_light = true;
        // Either condition can be met last. Waiting for the pill's own theme report, rather than
        // for the dashboard's chose, shows that the broadcast arrived in the other window before
        // its picture is taken.
        if (pill_light && settled.size() == 2 && !pictured) {
            pictured = true;
            take_pictures();
        }
        if (key == "pointer" && label == "main" && value == "pointermove") pill_hovered = true;
        // The value is not looked at: a failed invoke posts its error text under the same key, and
        // the drag still follows.
        if (key == "relayed") drag_pill();
    }

    // Gives null without a pill window, which drag_pill checks for. Called before and after the
    // drag so that the two reports can be compared.
    Json pill_geometry() const {
        auto *pill = shell->window("main");
        if (!pill) return nullptr;
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(pill->gtk_window()), &x, &y);
        gtk_window_get_size(GTK_WINDOW(pill->gtk_window()), &width, &height);
        Json zones = Json::array();
        {
            std::lock_guard lock(utils::hover_watch::INPUT_ZONES.lock);
            // value_or hands back a copy that lives for the whole loop; unset zones give an empty
            // array. The lock is held only while they are turned into JSON.
            for (const auto &zone : utils::hover_watch::INPUT_ZONES.value.value_or(std::vector<utils::hover_watch::CursorZone>{}))
                zones.push_back({{"x", zone.x}, {"y", zone.y}, {"width", zone.width}, {"height", zone.height}, {"radius", zone.radius}});
        }
        return {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"inputZones", zones}};
    }

    // The drag, one step per main-loop tick: point at the pill, press, move
    // past the drag threshold, carry it 60 px further right, release, and
    // wait for the saved position.
    struct Drag {
        Walk *walk;
        // x and y are the point of the press on the screen and stay fixed; moved is how far right
        // of it the pointer is now. ticks counts over all steps, not per step.
        int x = 0, y = 0, moved = 0, ticks = 0;
        enum { hovering, pressing, starting, carrying, saving } step = hovering;
    };

    // Moves first, then presses or releases button 1 or whichever is given, so a click lands at
    // the stated point; button 0 means motion only. Screen -1 is the one the pointer is on. The
    // flush is needed because Xlib otherwise keeps requests in its buffer.
    static void pointer(int x, int y, int button = 0, bool down = false) {
        Display *display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        if (button) XTestFakeButtonEvent(display, button, down ? True : False, CurrentTime);
        XFlush(display);
    }

    void drag_pill() {
        const Json before = pill_geometry();
        report("pillBefore", before);
        // Without a window or an input zone there is nowhere to press, so the run ends here with
        // only pillBefore reported.
        if (!before.is_object() || before["inputZones"].empty()) {
            dispatch_quit(*shell);
            return;
        }
        const Json &zone = before["inputZones"][0];
        // Outlives this function: the timer callback owns it and deletes it on each path that
        // removes the timer. The callback captures nothing, as GLib takes a plain function
        // pointer, so it reaches the Walk through this object.
        auto *drag = new Drag{this};
        // The middle of the first zone, offset by the window's position. With the window at 100
        // and a zone at 10 that is 51 wide, 35.5 is cut to 35 and x becomes 135.
        drag->x = before["x"].get<int>() + static_cast<int>(zone["x"].get<double>() + zone["width"].get<double>() / 2);
        drag->y = before["y"].get<int>() + static_cast<int>(zone["y"].get<double>() + zone["height"].get<double>() / 2);
        g_timeout_add(20, [](gpointer data) -> gboolean {
            auto *d = static_cast<Drag *>(data);
            Walk &w = *d->walk;
            ++d->ticks;
            // At 20 ms a tick this allows about ten seconds for the whole drag, and it is what
            // ends the two open waits, for the hover and for the saved position.
            if (d->ticks > 500) {
                report("dragTimedOut", d->step);
                // Lets go of the button, which would otherwise stay pressed on the display if time
                // ran out in mid-drag.
                pointer(d->x + d->moved, d->y, 1, false);
                dispatch_quit(*w.shell);
                delete d;
                return G_SOURCE_REMOVE;
            }
            switch (d->step) {
                case Drag::hovering:
                    // The pill takes the pointer once its page has seen it come in.
                    w.pill_hovered = false;
                    // The flag is cleared before this motion, so only a pointermove seen
                    // afterwards can allow the press.
                    pointer(d->x, d->y);
                    d->step = Drag::pressing;
                    break;
                case Drag::pressing:
                    if (!w.pill_hovered) break;
                    pointer(d->x, d->y, 1, true);
                    d->step = Drag::starting;
                    break;
                case Drag::starting:
                    // Past the page's drag threshold; the shell answers the start
                    // of a window drag at once, so nothing tells when it began.
                    d->moved += 2;
                    pointer(d->x + d->moved, d->y);
                    // Two pixels a tick reach 12 after six ticks.
                    if (d->moved >= 12) d->step = Drag::carrying;
                    break;
                case Drag::carrying:
                    // From 12 to 72 in steps of 4 takes fifteen ticks; the next one releases at
                    // 72.
                    if (d->moved < 72) {
                        d->moved += 4;
                        pointer(d->x + d->moved, d->y);
                    } else {
                        pointer(d->x + d->moved, d->y, 1, false);
                        d->step = Drag::saving;
                    }
                    break;
                case Drag::saving: {
                    std::ifstream in(std::string(std::getenv("XDG_CONFIG_HOME")) + "/quillory/config.json");
                    // Read afresh on each tick. With exceptions off, a half-written file parses to
                    // a discarded value, which is not an object, so the next tick tries again.
                    const Json settings = in ? Json::parse(in, nullptr, false) : Json();
                    const bool saved = settings.is_object() && settings.contains("ui") && settings["ui"].is_object() &&
                                       settings["ui"].contains("widget_position") && settings["ui"]["widget_position"].is_object();
                    // Both must hold: a position is in the file and the drag flag is down.
                    if (!saved || utils::cursor_follow::WIDGET_DRAGGING.load()) break;
                    report("pillAfter", w.pill_geometry());
                    report("saved", settings["ui"]["widget_position"]);
                    dispatch_quit(*w.shell);
                    delete d;
                    return G_SOURCE_REMOVE;
                }
            }
            return G_SOURCE_CONTINUE;
        }, drag);
    }

    void take_pictures() {
        // The pill is hidden until the page asks for it; show it for its picture.
        if (auto *pill = shell->window("main")) gtk_widget_show(pill->gtk_window());
        for (const char *label : {"main", "dashboard"}) {
            auto *window = shell->window(label);
            if (!window) continue;
            // Counted before the request, so that its callback's decrement cannot come first.
            ++pictures_pending;
            const std::string name = label;
            window->snapshot_png(out_dir() + "/" + name + ".png", [this, name](std::optional<std::string> error) {
                report("picture", error ? Json(*error) : Json("ok"), name);
                // A picture that failed counts as done too, so its error is reported and the run
                // goes on after the last one.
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
    // Static, so the hook lambdas reach it without a capture and it outlives the callbacks that
    // hold its address.
    static Walk walk;
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    if (const char *ca = std::getenv("QUILLORY_PROBE_CRASH_CA")) hooks.crash_ca_file = ca;
    hooks.before_windows = [](Shell &shell) {
        // Set before listening starts, since on_message uses the pointer unchecked.
        walk.shell = &shell;
        listen_to_pages(shell, PAGE_SCRIPT, Start::at_once,
                        [](const std::string &label, const Json &message) { walk.on_message(label, message); });
    };
    const int code = app_main::run(argc, argv, hooks);
    report("exit", code);
    return code;
}
