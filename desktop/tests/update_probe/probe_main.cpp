// The program built for the update GUI test: `quillory`'s own entry whose
// self-update reads its manifest from the test's download host on
// 127.0.0.1 (trusting the test authority) and checks signatures with the
// test's key. A page script opens Settings → About in the dashboard and
// goes through the update as a user would: Check for updates (from the
// keyboard), the dialog, Download & Install; it reports what the page showed, and the probe takes
// pictures of it. Reports go to $QUILLORY_PROBE_OUT/events.jsonl, one JSON
// object a line, pictures to $QUILLORY_PROBE_OUT/*.png.
//
// QUILLORY_PROBE_MODE=install   through to the install; the page relaunches
//                               the program, and the new process reports
//                               which file it was started from
// QUILLORY_PROBE_MODE=tampered  the install fails; the page's toast is
//                               pictured, then the program quits
// QUILLORY_PROBE_MODE=dismiss   the dialog is cancelled; the page reports
//                               where the focus went, then the program quits
// QUILLORY_PROBE_MODE=deb       a Debian install (the page script answers the
//                               package type): the About section's note
//                               is pictured after the background check's
//                               time has passed, then the program quits
// QUILLORY_PROBE_UPDATE_URL, QUILLORY_PROBE_UPDATE_KEY, QUILLORY_PROBE_UPDATE_CA
//                               the manifest, the key, the trusted authority
// QUILLORY_PROBE_BUILD          set by the fake AppImage the process runs from
//
// The account and transcription-state commands are not built yet: the page
// script answers those itself (a signed-in account, a finished model
// setup) so the dashboard shows; every other command goes to the program.
#include "main/run.h"
#include "platform/desktop/dialog.h"
#include "platform/shell/shell.h"
#include "support/probe_program.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

using test_support::probe_program::env;
using test_support::probe_program::dispatch_quit;
using test_support::probe_program::out_dir;
using test_support::probe_program::WALK_HELPERS;

using platform::shell::Json;
using platform::shell::Shell;

// The page script, in two parts around the walk helpers every probe shares.
constexpr const char *SCRIPT_OPENING = R"JS(
(() => {
  if (window.top !== window) return;
  const bridge = () => window.__QUILLORY_BRIDGE__ || {};
  if (bridge().windowLabel !== 'dashboard') return;
  const post = (key, value) => window.webkit.messageHandlers.quilloryProbe.postMessage({ key, value });
  const handler = window.webkit.messageHandlers.quillory;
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
    if (message && typeof message.cmd === 'string' && message.cmd.startsWith('plugin:updater|')) post('command', message.cmd);
    if (message && message.cmd === 'plugin:updater|check') {
      const answered = send(message);
      answered.finally(() => { window.__checksAnswered = (window.__checksAnswered || 0) + 1; }).catch(() => undefined);
      return answered;
    }
    if (message && message.cmd === 'relaunch_app') post('command', message.cmd);
    // The probe runs from the build tree, which no package database lists:
    // a Debian install is what the installers' records would have answered.
    if (message && message.cmd === 'plugin:app|bundle_type' && window.__probeMode === 'deb')
      return Promise.resolve({ ok: true, value: 'deb' });
    if (message && Object.prototype.hasOwnProperty.call(standIns, message.cmd))
      return Promise.resolve({ ok: true, value: standIns[message.cmd]() });
    return send(message);
  };
  // The splash, the first-run overlay and the release notes stay out of the
  // way; Settings opens on its About section.
  sessionStorage.setItem('quillory:splash-played', '1');
  localStorage.setItem('quillory_onboarding_complete', 'true');
  localStorage.setItem('quillory_whats_new_last_acknowledged', '999.0.0');
  localStorage.setItem('quillory_settings_tab', 'about');
)JS";

constexpr const char *SCRIPT_WALK = R"JS(
  const fail = (error) => post('failed', String(error && error.message || error));
  const settled = async () => {
    const finite = document.getAnimations().filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => undefined)));
  };
  const about = () => document.querySelector('[role="tabpanel"][data-section="about"]');

  const open = async () => {
    await until(() => bridge().invoke, 'the bridge');
    await bridge().listen('updater-progress', (e) => post('progressEvent', e.payload));
    const nav = await until(() => document.querySelector('nav[aria-label="Sections"]'), 'the sidebar');
    button('Settings', nav).click();
    const section = await until(about, 'the About section');
    if (window.__probeMode === 'deb') {
      await until(() => section.textContent.includes('This Debian install updates through your package manager.'), 'the package-manager note');
      // Past the dashboard's first background check, 3 s after it knew the package type.
      await new Promise((resolve) => setTimeout(resolve, 4000));
      await settled();
      post('debShown', { text: section.innerText, checkButton: !!button('Check for updates', section) });
      return;
    }
    // Past the dashboard's own check, which must not be the one that opens the dialog here.
    if (window.__probeMode === 'dismiss') await until(() => window.__checksAnswered >= 1, "the dashboard's own check");
    const check = await until(() => { const b = button('Check for updates', about()); return b && !b.disabled && b; }, 'Check for updates');
    // As a keyboard user presses it: the button has the focus.
    check.focus();
    check.click();
    const dialog = await until(() => [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')]
      .find((d) => d.textContent.includes('Update Available')), 'the update dialog');
    await settled();
    if (window.__probeMode === 'dismiss') {
      button('Cancel', dialog).click();
      await until(() => !document.querySelector('[role="dialog"]'), 'the dialog gone');
      // The dialog hands the focus on once it has gone; where it lands is the report.
      const landed = await until(() => document.activeElement !== document.body && document.activeElement, 'the focus on the page')
        .catch(() => document.activeElement);
      post('focusAfterDialog', landed ? (landed.getAttribute('data-testid') || landed.textContent.trim() || landed.tagName) : null);
      return;
    }
    post('dialogShown', dialog.innerText);
  };

  window.__probeInstall = async () => {
    try {
      const dialog = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].find((d) => d.textContent.includes('Update Available'));
      // Every figure the progress row shows, as it shows it.
      const seen = [];
      let pictured = false;
      new MutationObserver(() => {
        const row = document.querySelector('[data-testid="update-progress"]');
        const text = row && row.innerText.trim();
        if (text && seen[seen.length - 1] !== text) {
          seen.push(text);
          post('progressShown', text);
          const value = parseInt(text, 10);
          if (!pictured && value > 0 && value < 100) { pictured = true; post('pictureProgress', text); }
        }
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
      button('Download & Install', dialog).click();
      if (window.__probeMode === 'tampered') {
        const toast = await until(() => [...document.querySelectorAll('[data-toast="error"]')].find((t) => t.textContent.includes('Update failed:')), 'the failure toast');
        // The toast fades in once it is placed: the picture waits for it.
        await until(() => getComputedStyle(toast).opacity === '1', 'the toast shown');
        // The download state is reset, so the user can try again. (A
        // background check may be running by now: its button comes back.)
        await until(() => !document.querySelector('[data-testid="update-progress"]') && button('Check for updates', about()),
          'Check for updates again');
        await settled();
        post('failedShown', { toast: toast.querySelector('p').textContent });
      }
    } catch (error) { fail(error); }
  };
  const start = () => open().catch(fail);
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', start); else start();
})();
)JS";

void report(const std::string &key, const Json &value) {
    test_support::probe_program::write_line(Json{{"pid", ::getpid()}, {"key", key}, {"value", value}});
}

struct Walk {
    Shell *shell = nullptr;

    void on_message(const std::string &label, const Json &message) {
        if (label != "dashboard" || !message.is_object() || !message.contains("key") || !message["key"].is_string()) return;
        const std::string key = message["key"].get<std::string>();
        report(key, message.contains("value") ? message["value"] : Json());
        if (key == "dialogShown")
            picture("update-dialog.png", [](Shell &s) {
                if (auto *dashboard = s.window("dashboard")) dashboard->evaluate_script("window.__probeInstall()");
            });
        else if (key == "pictureProgress")
            picture("update-progress.png", nullptr);
        else if (key == "failedShown")
            picture("update-failed.png", dispatch_quit);
        else if (key == "debShown")
            picture("update-deb.png", dispatch_quit);
        else if (key == "focusAfterDialog")
            dispatch_quit(*shell);
        else if (key == "failed")
            dispatch_quit(*shell);
    }

    void picture(const std::string &name, void (*then)(Shell &)) {
        auto *dashboard = shell->window("dashboard");
        if (!dashboard) return dispatch_quit(*shell);
        dashboard->snapshot_png(out_dir() + "/" + name, [this, name, then](std::optional<std::string> error) {
            report("picture", Json{{"name", name}, {"error", error ? Json(*error) : Json()}});
            if (then) then(*shell);
        });
    }
};

}  // namespace

int main(int argc, char **argv) {
    static Walk walk;
    const bool relaunched = !env("QUILLORY_PARENT_PID").empty();
    report("started", Json{{"build", env("QUILLORY_PROBE_BUILD")}, {"relaunched", relaunched}});
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    // The test's stand-in download host and key; the program itself has
    // no way to change either.
    hooks.updater_settings = [](platform::updater::Settings &settings) {
        settings.manifest_url = env("QUILLORY_PROBE_UPDATE_URL");
        settings.public_key = env("QUILLORY_PROBE_UPDATE_KEY");
        settings.ca_file = env("QUILLORY_PROBE_UPDATE_CA");
        report("updaterSettings", Json{{"appimage", settings.appimage ? Json(settings.appimage->string()) : Json()}});
    };
    hooks.before_windows = [relaunched](Shell &shell) {
        walk.shell = &shell;
        if (!relaunched) {
            shell.add_init_script("window.__probeMode = " + Json(env("QUILLORY_PROBE_MODE")).dump() + ";");
            shell.add_init_script(std::string(SCRIPT_OPENING) + std::string(WALK_HELPERS) + SCRIPT_WALK);
        }
        shell.add_message_channel("quilloryProbe",
                                  [](const std::string &label, const Json &message) { walk.on_message(label, message); });
        // Xvfb has no window manager to show a notice with: each is answered "Keep running".
        platform::desktop::set_dialog_presenter(
            [](const platform::desktop::MessageDialog &dialog, platform::desktop::DialogAnswer answer) {
                report("nativeDialog", dialog.title);
                answer(false);
            });
    };
    hooks.after_windows = [relaunched](Shell &shell) {
        if (!relaunched) return;
        const long parent = std::strtol(env("QUILLORY_PARENT_PID").c_str(), nullptr, 10);
        report("relaunched", Json{{"build", env("QUILLORY_PROBE_BUILD")},
                                  {"parentGone", ::kill(static_cast<pid_t>(parent), 0) != 0},
                                  {"appimage", env("APPIMAGE")}});
        g_timeout_add(300, [](gpointer data) {
            dispatch_quit(*static_cast<Shell *>(data));
            return G_SOURCE_REMOVE;
        }, &shell);
    };
    const int code = app_main::run(argc, argv, hooks);
    report("exit", code);
    return code;
}
