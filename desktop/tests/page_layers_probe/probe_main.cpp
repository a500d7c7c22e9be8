// The program built for the page-layers GUI test: `quillory`'s own entry,
// started over a models folder whose saved model (Whisper Large v3 Turbo,
// in a small catalogue of this probe's) has a file of the right size and
// the wrong content, so the real start-up restore refuses it. A page script
// in the dashboard then walks what only the real webview can show, asking
// the probe for real X input (XTEST keys and clicks) and pictures on the
// way:
//   1. the first-run dialog: the first Tab lands inside it, a click on the
//      title band's Minimize reaches the window and leaves the dialog open,
//      Escape completes it and the focus goes to the page;
//   2. the session-expired overlay: the title band's Minimize still works;
//   3. Settings → Voice: the refused model's row says why and offers to
//      download it again (not pressed: nothing leaves the machine);
//   4. Home in a window 800 px wide: the status line keeps its width.
// It reports what it saw to $QUILLORY_PROBE_OUT/events.jsonl, one JSON
// object a line, with the pictures beside it, and quits through quit_app.
//
// The account commands need a signed-in account, which this build cannot
// give: the page script answers those three itself; every other command,
// the transcription state among them, goes to the program.
#include "main/run.h"
#include "platform/shell/shell.h"
#include "platform/util/crypto.h"
#include "storage/config.h"
#include "support/probe_program.h"
#include "transcription/models.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace models = transcription::models;

using test_support::probe_program::dispatch_quit;
using test_support::probe_program::env;
using test_support::probe_program::out_dir;
using test_support::probe_program::report;
using test_support::probe_program::run_reporting_exit;
using test_support::probe_program::WALK_HELPERS;

using platform::shell::Json;
using platform::shell::Shell;

// The page script, in two parts around the walk helpers every probe shares.
constexpr const char *SCRIPT_OPENING = R"JS(
(() => {
  if (window.top !== window) return;
  const label = () => (window.__QUILLORY_BRIDGE__ || {}).windowLabel;
  const post = (key, value) => window.webkit.messageHandlers.quilloryProbe.postMessage({ key, value });
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillory;
  if (!handler) return;
  const send = handler.postMessage.bind(handler);
  const user = { id: 'probe-user', email: 'ada@example.com', emailVerified: true, roles: [] };
  const account = (patch) => ({ sessionGeneration: 1, stateRevision: 1, status: 'authenticated', isAuthenticated: true,
    hasRefreshToken: true, error: null, tokenExpiryMs: Date.now() + 3600000, user, ...patch });
  const standIns = { init_auth: () => null, check_session: () => account({}), get_auth_state: () => account({}) };
  const sent = [];
  handler.postMessage = (message) => {
    if (message && typeof message.cmd === 'string') sent.push(message.cmd);
    if (message && Object.prototype.hasOwnProperty.call(standIns, message.cmd))
      return Promise.resolve({ ok: true, value: standIns[message.cmd]() });
    return send(message);
  };
  if (label() !== 'dashboard') return;
  // The splash and the release notes stay out of the way; the first-run dialog is part of the walk.
  sessionStorage.setItem('quillory:splash-played', '1');
  localStorage.setItem('quillory_whats_new_last_acknowledged', '999.0.0');
)JS";

constexpr const char *SCRIPT_WALK = R"JS(
  // What the probe does for the page (an X key, an X click, a picture, a resize), awaited.
  let resume = null;
  window.__probeDone = () => { const r = resume; resume = null; if (r) r(); };
  const ask = (key, value) => new Promise((done) => { resume = done; post(key, value); });
  const centre = (el) => { const r = el.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; };
  const settled = () => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => undefined)));
  const focusIn = (selector) => Boolean(document.activeElement && document.activeElement.closest(selector));
  const minimises = () => sent.filter((c) => c === 'plugin:window|minimize').length;

  const walk = async () => {
    // 1. The first-run dialog opens without taking the focus; the first Tab still lands inside it.
    const dialog = await until(() => document.querySelector('[data-testid="onboarding"]'), 'the first-run dialog');
    await until(() => button('Minimize'), 'the title band');
    await settled();
    post('onboardingOpened', { bodyHasFocus: document.activeElement === document.body });
    await ask('key', 'Tab');
    await until(() => focusIn('[data-testid="onboarding"]'), 'the focus inside the first-run dialog', 5000).catch(() => null);
    post('firstTab', { inside: focusIn('[data-testid="onboarding"]'), name: (document.activeElement.textContent || '').trim() });
    await ask('click', centre(button('Minimize')));
    await until(() => minimises() === 1, 'the minimise command', 5000).catch(() => null);
    post('bandUnderDialog', { minimised: minimises(), dialogOpen: dialog.isConnected });
    await ask('picture', 'onboarding');
    await ask('key', 'Escape');
    await until(() => !document.querySelector('[data-testid="onboarding"]'), 'the first-run dialog gone');
    await until(() => document.activeElement && document.activeElement.tagName === 'MAIN', 'the focus on the page', 5000).catch(() => null);
    post('afterOnboarding', document.activeElement ? document.activeElement.tagName : null);

    // 2. A session that ended keeps its overlay over the dashboard; the band still works above it.
    window.__QUILLORY_BRIDGE__.dispatchEvent({ event: 'auth-state-changed',
      payload: account({ stateRevision: 2, status: 'session_expired', isAuthenticated: false, hasRefreshToken: false, tokenExpiryMs: null }) });
    const overlay = await until(() => [...document.querySelectorAll('[role="dialog"]')].find((d) => d.textContent.includes('Session expired')), 'the session-expired overlay');
    await settled();
    await ask('click', centre(button('Minimize')));
    await until(() => minimises() === 2, 'the second minimise command', 5000).catch(() => null);
    post('bandUnderOverlay', { minimised: minimises(), overlayOpen: overlay.isConnected });
    await ask('picture', 'session-expired');
    window.__QUILLORY_BRIDGE__.dispatchEvent({ event: 'auth-state-changed', payload: account({ sessionGeneration: 2, stateRevision: 0 }) });
    await until(() => !document.querySelector('[role="dialog"]'), 'the overlay gone');

    // 3. The model the start-up restore refused says why on its row.
    button('Settings', await until(() => document.querySelector('nav[aria-label="Sections"]'), 'the sidebar')).click();
    (await until(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim() === 'Voice'), 'the Voice tab')).click();
    const row = await until(() => document.querySelector('[role="radio"][aria-label="Whisper Large v3 Turbo (Q5)"]'), 'the Whisper Turbo row');
    await until(() => row.getAttribute('aria-describedby'), 'the refusal on its row');
    row.scrollIntoView({ block: 'center' });
    await settled();
    post('refusedRow', {
      refusal: document.getElementById(row.getAttribute('aria-describedby')).textContent,
      downloadAgain: Boolean(button('Download Whisper Large v3 Turbo (Q5) again')),
      fitsSideways: document.querySelector('[data-testid="dashboard-main"]').scrollWidth <= document.querySelector('[data-testid="dashboard-main"]').clientWidth,
    });
    await ask('picture', 'damaged-model');

    // 4. Home at the dashboard's smallest width: the status line keeps its width.
    button('Home', document.querySelector('nav[aria-label="Sections"]')).click();
    await ask('resize', { width: 800, height: 700 });
    await until(() => innerWidth === 800, 'the window at 800 px');
    const detail = await until(() => [...document.querySelectorAll('[data-testid="setup-status-text"] div')][1], 'the status detail');
    await settled();
    const oneLine = (el) => el.getBoundingClientRect().height <= parseFloat(getComputedStyle(el).lineHeight) + 1;
    post('home800', { title: oneLine(detail.previousElementSibling), detail: oneLine(detail), text: detail.parentElement.textContent });
    await ask('picture', 'home-800');
    post('done', true);
  };
  const start = () => walk().catch((error) => post('failed', String(error && error.message || error)));
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', start); else start();
})();
)JS";

// The saved model with a damaged file: a small catalogue entry and, on
// disk, its file with one byte changed.
void damage_the_saved_model() {
    models::Catalogue catalogue = models::builtin_catalogue();
    const auto turbo = models::LocalModel::whisper(models::WhisperModel::LargeV3Turbo);
    auto &file = catalogue.models[turbo.value()].files[0];
    std::string bytes(4096, 'q');
    file.size = bytes.size();
    file.sha256 = platform::util::sha256_hex(bytes);
    models::testing::set_catalogue(catalogue);
    // Nothing may be fetched from outside: a closed loopback port stands for the hub.
    models::testing::set_hub(models::testing::Hub{"https://127.0.0.1:9/", {}});
    bytes[2048] = 'x';
    const fs::path folder = fs::path(env("XDG_DATA_HOME")) / "quillory" / "models";
    fs::create_directories(folder);
    std::ofstream(folder / file.local_name, std::ios::binary) << bytes;

    storage::config::Config config = storage::config::Config::defaults();
    config.transcription.mode = storage::config::TranscriptionMode::local;
    config.transcription.model = "large-v3-turbo";
    if (auto saved = storage::config::Config::save(config); !saved) report("failed", "settings: " + saved.error());
}

struct Walk {
    Shell *shell = nullptr;

    void on_message(const std::string &label, const Json &message) {
        if (label != "dashboard" || !message.is_object() || !message.contains("key") || !message["key"].is_string()) return;
        const std::string key = message["key"].get<std::string>();
        const Json value = message.contains("value") ? message["value"] : Json();
        auto *dashboard = shell->window("dashboard");
        if (!dashboard) return dispatch_quit(*shell);
        if (key == "key") return press_key(value.get<std::string>());
        if (key == "click") return click(value["x"].get<double>(), value["y"].get<double>());
        if (key == "picture") return picture(value.get<std::string>());
        if (key == "resize") {
            gtk_window_resize(GTK_WINDOW(dashboard->gtk_window()), value["width"].get<int>(), value["height"].get<int>());
            return done();
        }
        report(key, value);
        if (key == "done" || key == "failed") dispatch_quit(*shell);
    }

    void done() {
        if (auto *dashboard = shell->window("dashboard")) dashboard->evaluate_script("window.__probeDone()");
    }

    static Display *display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

    // No window manager: the probe gives the window the keyboard itself,
    // then presses and releases the key, one X event per main-loop tick.
    void press_key(const std::string &name) {
        struct Press {
            Walk *walk;
            KeySym sym;
            int step = 0;
        };
        auto *press = new Press{this, name == "Tab" ? static_cast<KeySym>(XK_Tab) : static_cast<KeySym>(XK_Escape)};
        g_timeout_add(40, [](gpointer data) -> gboolean {
            auto *p = static_cast<Press *>(data);
            auto *dashboard = p->walk->shell->window("dashboard");
            Display *x = display();
            switch (p->step++) {
                case 0:
                    if (dashboard) {
                        gtk_window_present(GTK_WINDOW(dashboard->gtk_window()));
                        XSetInputFocus(x, gdk_x11_window_get_xid(gtk_widget_get_window(dashboard->gtk_window())),
                                       RevertToParent, CurrentTime);
                        XFlush(x);
                    }
                    return G_SOURCE_CONTINUE;
                case 1:
                    XTestFakeKeyEvent(x, XKeysymToKeycode(x, p->sym), True, CurrentTime);
                    XFlush(x);
                    return G_SOURCE_CONTINUE;
                case 2:
                    XTestFakeKeyEvent(x, XKeysymToKeycode(x, p->sym), False, CurrentTime);
                    XFlush(x);
                    return G_SOURCE_CONTINUE;
                default:
                    p->walk->done();
                    delete p;
                    return G_SOURCE_REMOVE;
            }
        }, press);
    }

    // A left click at (x, y) of the page, as the X pointer.
    void click(double page_x, double page_y) {
        struct Click {
            Walk *walk;
            int x, y, step = 0;
        };
        int left = 0, top = 0;
        if (auto *dashboard = shell->window("dashboard")) gtk_window_get_position(GTK_WINDOW(dashboard->gtk_window()), &left, &top);
        auto *click = new Click{this, left + static_cast<int>(page_x), top + static_cast<int>(page_y)};
        g_timeout_add(40, [](gpointer data) -> gboolean {
            auto *c = static_cast<Click *>(data);
            Display *x = display();
            switch (c->step++) {
                case 0: XTestFakeMotionEvent(x, -1, c->x, c->y, CurrentTime); break;
                case 1: XTestFakeButtonEvent(x, 1, True, CurrentTime); break;
                case 2: XTestFakeButtonEvent(x, 1, False, CurrentTime); break;
                default:
                    c->walk->done();
                    delete c;
                    return G_SOURCE_REMOVE;
            }
            XFlush(x);
            return G_SOURCE_CONTINUE;
        }, click);
    }

    void picture(const std::string &name) {
        auto *dashboard = shell->window("dashboard");
        dashboard->snapshot_png(out_dir() + "/" + name + ".png", [this, name](std::optional<std::string> error) {
            report("picture", Json{{"name", name}, {"error", error ? Json(*error) : Json()}});
            done();
        });
    }
};

}  // namespace

int main(int argc, char **argv) {
    static Walk walk;
    damage_the_saved_model();
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    hooks.before_windows = [](Shell &shell) {
        walk.shell = &shell;
        shell.add_init_script(std::string(SCRIPT_OPENING) + std::string(WALK_HELPERS) + SCRIPT_WALK);
        shell.add_message_channel("quilloryProbe",
                                  [](const std::string &label, const Json &message) { walk.on_message(label, message); });
    };
    return run_reporting_exit(argc, argv, hooks);
}
