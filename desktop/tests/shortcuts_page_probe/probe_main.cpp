// The program built for the Shortcuts page GUI test: `quillory`'s own entry
// with a page script that opens the dashboard's Shortcuts page and starts a
// push-to-talk capture; the probe then types Ctrl+J with XTEST key events
// into the dashboard window, as a user would, and the page script saves
// what the capture shows. Last, the title bar's Close is pressed. The probe
// reports the commands the page sent, what the page showed, the settings
// file and whether the dashboard is still shown, to
// $QUILLORY_PROBE_OUT/events.jsonl, one JSON object a line, with a picture
// of the page in $QUILLORY_PROBE_OUT/shortcuts.png.
//
// The account and transcription-state commands are not built yet: the page
// script answers those four itself (a signed-in account, a finished model
// setup) so the dashboard's pages can show; every other command goes to the
// program.
#include "main/run.h"
#include "platform/desktop/dialog.h"
#include "platform/shell/shell.h"
#include "support/probe_program.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using test_support::probe_program::run_reporting_exit;
using test_support::probe_program::report;
using test_support::probe_program::settings_file;
using test_support::probe_program::dispatch_quit;
using test_support::probe_program::out_dir;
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
  const signedIn = () => ({ sessionGeneration: 1, stateRevision: 1, status: 'authenticated', isAuthenticated: true,
    hasRefreshToken: true, error: null, tokenExpiryMs: Date.now() + 3600000, user });
  const standIns = {
    init_auth: () => null,
    check_session: signedIn,
    get_auth_state: signedIn,
    get_transcription_snapshot: () => ({ revision: 1, configuredTarget: { kind: 'cloud', language: null },
      preferredLocalModelId: 'parakeet-v3', preferredCloudLanguage: null, activeTarget: { kind: 'cloud', language: null },
      setupComplete: true, readiness: 'ready', operation: null }),
  };
  handler.postMessage = (message) => {
    if (label() === 'dashboard' && message && ['pause_hotkey_listener', 'resume_hotkey_listener', 'set_push_to_talk_key', 'plugin:window|close'].includes(message.cmd))
      post('command', { cmd: message.cmd, args: message.args });
    if (message && Object.prototype.hasOwnProperty.call(standIns, message.cmd))
      return Promise.resolve({ ok: true, value: standIns[message.cmd]() });
    return send(message);
  };
  if (label() !== 'dashboard') return;
  // The splash, the first-run overlay and the release notes stay out of the way.
  sessionStorage.setItem('quillory:splash-played', '1');
  localStorage.setItem('quillory_onboarding_complete', 'true');
  localStorage.setItem('quillory_whats_new_last_acknowledged', '999.0.0');
)JS";

constexpr const char *SCRIPT_WALK = R"JS(
  const pttRow = () => document.querySelector('[data-testid="shortcut-rows"] > div');
  const fail = (error) => post('failed', String(error && error.message || error));

  const open = async () => {
    const nav = await until(() => document.querySelector('nav[aria-label="Sections"]'), 'the sidebar');
    button('Shortcuts', nav).click();
    await until(() => document.querySelector('[data-testid="ptt-status"]'), 'the listener state');
    post('status', document.querySelector('[data-testid="ptt-status"]').textContent);
    button('Change', await until(pttRow, 'the push-to-talk row')).click();
    await until(() => pttRow().textContent.includes('Press keys…'), 'a capture ready for keys');
    post('ready', true);
  };
  // The X events reach the page in their own time: Ctrl alone is a shortcut too, so wait for the whole one.
  window.__probeSave = async (expected) => {
    try {
      const keys = await until(() => pttRow().querySelector(`[data-shortcut="${expected}"]`), 'the captured keys ' + expected, 10000);
      post('captured', keys.getAttribute('data-shortcut'));
      button('Save', pttRow()).click();
      await until(() => document.body.textContent.includes('Push-to-talk shortcut saved and active.'), 'the saved toast');
      await until(() => button('Change', pttRow()), 'the capture closed');
      const status = await until(() => document.querySelector('[data-testid="ptt-status"]'), 'the listener state');
      // The picture shows the page once its entrance animations have run.
      const finite = document.getAnimations().filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity);
      await Promise.all(finite.map((a) => a.finished.catch(() => undefined)));
      post('saved', { shortcut: pttRow().querySelector('[data-shortcut]')?.getAttribute('data-shortcut') ?? null, status: status.textContent });
    } catch (error) { fail(error); }
  };
  window.__probeClose = () => {
    button('Close').click();
    post('closing', true);
  };
  // The dashboard refreshes its data when its window gains the focus: the page hears it as a focus event.
  addEventListener('focus', () => post('windowFocus', true));
  const start = () => open().catch(fail);
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', start); else start();
})();
)JS";

struct Walk {
    Shell *shell = nullptr;
    bool typed = false, closed = false;

    void on_message(const std::string &label, const Json &message) {
        if (label != "dashboard" || !message.is_object() || !message.contains("key") || !message["key"].is_string()) return;
        const std::string key = message["key"].get<std::string>();
        report(key, message.contains("value") ? message["value"] : Json());
        if (key == "ready" && !typed) {
            typed = true;
            type_shortcut();
        } else if (key == "saved") {
            report("settings", settings_file());
            picture_then_close();
        } else if (key == "closing") {
            wait_for_hidden();
        } else if (key == "failed") {
            dispatch_quit(*shell);
        }
    }

    // Ctrl+J, one X event per main-loop tick, into the focused dashboard.
    void type_shortcut() {
        auto *shown = shell->window("dashboard");
        if (!shown) return dispatch_quit(*shell);
        gtk_window_present(GTK_WINDOW(shown->gtk_window()));
        struct Typing {
            Walk *walk;
            int step = 0;
        };
        g_timeout_add(40, [](gpointer data) -> gboolean {
            auto *t = static_cast<Typing *>(data);
            Shell &shell = *t->walk->shell;
            auto *dashboard = shell.window("dashboard");
            Display *display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
            const auto key = [display](KeySym sym, bool down) {
                XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, CurrentTime);
                XFlush(display);
            };
            switch (t->step++) {
                case 0: {
                    // No window manager: the probe gives the window the keyboard itself.
                    GdkWindow *window = gtk_widget_get_window(dashboard->gtk_window());
                    XSetInputFocus(display, gdk_x11_window_get_xid(window), RevertToParent, CurrentTime);
                    XFlush(display);
                    return G_SOURCE_CONTINUE;
                }
                case 1: key(XK_Control_L, true); return G_SOURCE_CONTINUE;
                case 2: key(XK_j, true); return G_SOURCE_CONTINUE;
                case 3: key(XK_j, false); return G_SOURCE_CONTINUE;
                case 4: key(XK_Control_L, false); return G_SOURCE_CONTINUE;
                default:
                    dashboard->evaluate_script("window.__probeSave('Ctrl+J')");
                    delete t;
                    return G_SOURCE_REMOVE;
            }
        }, new Typing{this});
    }

    void picture_then_close() {
        auto *dashboard = shell->window("dashboard");
        if (!dashboard) return dispatch_quit(*shell);
        dashboard->snapshot_png(out_dir() + "/shortcuts.png", [this](std::optional<std::string> error) {
            report("picture", error ? Json(*error) : Json("ok"));
            if (auto *window = shell->window("dashboard")) window->evaluate_script("window.__probeClose()");
        });
    }

    // The close request is answered on the main loop; look until it is hidden, for at most 5 s.
    void wait_for_hidden() {
        if (closed) return;
        closed = true;
        struct Wait {
            Walk *walk;
            int ticks = 0;
        };
        g_timeout_add(50, [](gpointer data) -> gboolean {
            auto *w = static_cast<Wait *>(data);
            Shell &shell = *w->walk->shell;
            auto *dashboard = shell.window("dashboard");
            const bool visible = dashboard && dashboard->is_visible();
            if (visible && ++w->ticks < 100) return G_SOURCE_CONTINUE;
            report("dashboardAfterClose", Json{{"exists", dashboard != nullptr}, {"visible", visible}});
            dispatch_quit(shell);
            delete w;
            return G_SOURCE_REMOVE;
        }, new Wait{this});
    }
};

}  // namespace

int main(int argc, char **argv) {
    static Walk walk;
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    hooks.before_windows = [](Shell &shell) {
        walk.shell = &shell;
        shell.add_init_script(std::string(SCRIPT_OPENING) + std::string(WALK_HELPERS) + SCRIPT_WALK);
        shell.add_message_channel("quilloryProbe",
                                  [](const std::string &label, const Json &message) { walk.on_message(label, message); });
        // Xvfb has no window manager to show the close notice with: it is answered "Keep running".
        platform::desktop::set_dialog_presenter(
            [](const platform::desktop::MessageDialog &dialog, platform::desktop::DialogAnswer answer) {
                report("dialog", dialog.title);
                answer(false);
            });
    };
    return run_reporting_exit(argc, argv, hooks);
}
