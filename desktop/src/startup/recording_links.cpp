/*
 * Checks a link, asks the user about it and tells the main page to start recording once confirmed.
 * The work after the question happens in the dialog's callback, which asks again whether a
 * recording is accepted because time has passed. An atomic flag allows one dialog at a time, and
 * the replaceable clock is guarded by a mutex.
 */
#include "startup/recording_links.h"

#include "commands/recording.h"
#include "commands/window.h"
#include "platform/desktop/dialog.h"
#include "platform/util/url.h"

#include <mutex>

namespace startup::recording_links {

std::atomic<bool> CONFIRMATION_PENDING{false};

namespace {
std::mutex clock_mutex;
Clock clock_now = [] { return std::chrono::steady_clock::now(); };

std::chrono::steady_clock::time_point now() {
    // The lock is held while the clock runs, so a clock must not call set_clock itself.
    std::lock_guard lock(clock_mutex);
    return clock_now();
}
}  // namespace

void set_clock(Clock clock) {
    std::lock_guard lock(clock_mutex);
    clock_now = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
}

bool is_recording_link(std::string_view scheme, std::string_view link) {
    const auto url = platform::util::Url::parse(link);
    if (!url) return false;
    if (url->scheme() != scheme || !url->username().empty() || !url->password().empty() || url->port() ||
        url->query() || url->fragment() || !url->host())
        return false;
    const std::string &host = *url->host();
    const std::string &path = url->path();
    return (host == "toggle-recording" && (path.empty() || path == "/")) || (host == "recording" && path == "/toggle");
}

bool handle_quillory_action_url(platform::shell::Shell &app, std::string_view scheme, std::string_view link) {
    if (!is_recording_link(scheme, link)) return false;
    if (!commands::recording::RECORDING_SESSIONS.accepts_recording()) return true;
    // Testing and setting in one step keeps two links arriving together from opening two dialogs;
    // the second is consumed silently.
    if (CONFIRMATION_PENDING.exchange(true)) return true;
    const auto shown = now();
    platform::desktop::show_message_dialog(
        {DIALOG_TITLE, DIALOG_MESSAGE, "Start recording", "Cancel"}, [&app, shown](bool confirmed) {
            // Cleared before the checks, so a refused or late answer also lets the next link ask.
            CONFIRMATION_PENDING.store(false);
            // Whole seconds, rounded down: an answer after 59.9 s counts as 59 and passes, one
            // after 60 s is dropped.
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now() - shown);
            const bool accepts = commands::recording::RECORDING_SESSIONS.accepts_recording();
            if (!confirmed || waited >= CONFIRMATION_WINDOW || !accepts) return;
            commands::window::surface_widget_window(app);
            if (app.window("main")) (void)app.emit("external-recording-confirmed", nullptr);
        });
    return true;
}

}  // namespace startup::recording_links
