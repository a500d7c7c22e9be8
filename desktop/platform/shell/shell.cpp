// The shell itself: the web context serving the embedded page, the main
// loop and its end, opening links outside, and the monitors and pointer.
// Windows are in window.cpp, the page bridge in bridge.cpp, events to
// pages in events.cpp, the page's URI scheme in scheme.cpp.
#include "platform/shell/shell.h"

#include "platform/shell/main_thread.h"
#include "platform/shell/shell_internal.h"
#include "platform/shell/url_opener.h"
#include "platform/shell/url_pattern.h"

#include <asio/post.hpp>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <vector>

namespace platform::shell {

// The order matters: the calling thread is marked as the main thread and the queue opened first,
// and GTK must be up before the web context is made. Throws when no display can be opened.
Shell::Shell(AppContext context)
    : context_(std::move(context)), listeners_(std::make_unique<Listeners>()), pool_(std::make_unique<Pool>()) {
    mark_main_thread();
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("Could not open the display");
    // For the identifier "app" and the usual XDG defaults, the data goes to
    // ~/.local/share/app/webview and the cache to ~/.cache/app/webview.
    const OwnedText data_dir(g_build_filename(g_get_user_data_dir(), context_.identifier.c_str(), "webview", nullptr));
    const OwnedText cache_dir(g_build_filename(g_get_user_cache_dir(), context_.identifier.c_str(), "webview", nullptr));
    const GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
    web_context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    // WebKit holds `this` as a bare pointer for serve_request, so the Shell must outlive the
    // serving of pages and must not move.
    webkit_web_context_register_uri_scheme(web_context_.get(), context_.asset_scheme.c_str(), serve_request, this,
                                           nullptr);
    // Posting never runs the task inline, so spawn returns without waiting for it.
    spawner_ = [this](std::function<void()> task) { asio::post(pool_->pool.get_executor(), std::move(task)); };
}

// The join waits for the pool's tasks. One that is blocked on the main thread could never finish
// here, which is why run() closes the main queue first and so fails such waits.
Shell::~Shell() {
    for (auto &window : windows_)
        if (!window->destroyed_) {
            // Raised before the destroy, which emits its signal synchronously, so anything that
            // checks the flag meanwhile finds the window already gone.
            window->destroyed_ = true;
            gtk_widget_destroy(window->window_);
        }
    pool_->pool.join();
}

void Shell::spawn(std::function<void()> task) { spawner_(std::move(task)); }

std::string Shell::page_origin() const { return context_.asset_scheme + "://localhost"; }

bool Shell::is_local_page(std::string_view url) const {
    const GOwned<GUri, g_uri_unref> uri(g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!uri) return false;
    return context_.asset_scheme == g_uri_get_scheme(uri.get()) &&
           g_strcmp0(g_uri_get_host(uri.get()), "localhost") == 0 && g_uri_get_port(uri.get()) == -1 &&
           g_uri_get_userinfo(uri.get()) == nullptr;
}

// There is no default pattern: without a "shell" section that holds "open", every URL is refused.
bool Shell::may_open(std::string_view url) const {
    const auto shell_settings = context_.plugins.find("shell");
    if (shell_settings == context_.plugins.end() || !shell_settings->contains("open")) return false;
    return matches_whole(shell_settings->at("open").get<std::string>(), url);
}

namespace {
// Made on first use, so it can be set whatever the order in which static objects elsewhere are
// initialised.
UrlOpener &url_opener() {
    static UrlOpener opener;
    return opener;
}
}  // namespace

void set_url_opener(UrlOpener opener) { url_opener() = std::move(opener); }

namespace {
std::vector<std::string> &engine_only_variables() {
    static std::vector<std::string> names;
    return names;
}
}  // namespace

void keep_from_opened_applications(std::string variable) { engine_only_variables().push_back(std::move(variable)); }

// The names are removed only from the environment of the launched application; this process keeps
// them. The caller owns the returned context.
GAppLaunchContext *opened_application_context() {
    GAppLaunchContext *context = g_app_launch_context_new();
    for (const auto &name : engine_only_variables()) g_app_launch_context_unsetenv(context, name.c_str());
    return context;
}

std::expected<void, std::string> Shell::open_url(std::string_view url) {
    if (!may_open(url)) return std::unexpected("Not allowed to open " + std::string(url));
    // An opener that was set replaces the desktop's own handler, but the permission check above
    // still comes first.
    if (const UrlOpener &opener = url_opener()) return opener(std::string(url));
    GError *failure = nullptr;
    const GObjectPtr<GAppLaunchContext> launch(opened_application_context());
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), launch.get(), &failure)) {
        const OwnedError error(failure);
        return std::unexpected(error ? std::string(error->message) : std::string("no handler"));
    }
    return {};
}

namespace {

// Points to the handler rather than copying it, so the handler must live as long as the signal
// sources do.
struct TerminationWatch {
    const TerminationHandler *handler;
    const char *name;
};

// GLib's own handler only notes the signal and wakes the loop; the program
// hears it here, on the main thread, where it may do anything.
gboolean on_termination_signal(gpointer data) {
    const auto *watch = static_cast<const TerminationWatch *>(data);
    (*watch->handler)(watch->name);
    // Keeps the source in place, so a second signal is heard as well.
    return G_SOURCE_CONTINUE;
}

// The sources watching SIGTERM and SIGINT while the loop runs; removing
// them gives each signal its default action back.
class TerminationSignals {
public:
    explicit TerminationSignals(const TerminationHandler &handler) {
        // Without a handler nothing is watched, and both signals keep the action they had.
        if (!handler) return;
        for (const auto &[number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
            struct sigaction current {};
            // A signal that is already ignored stays so. Non-interactive shells start background
            // jobs with SIGINT ignored, and watching it would undo that.
            if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
            // The source owns its watch: removing the source calls the last function given here,
            // which deletes it.
            sources_.push_back(g_unix_signal_add_full(G_PRIORITY_DEFAULT, number, on_termination_signal,
                                                      new TerminationWatch{&handler, name}, [](gpointer data) {
                                                          delete static_cast<TerminationWatch *>(data);
                                                      }));
        }
    }
    ~TerminationSignals() {
        for (const guint source : sources_) g_source_remove(source);
    }
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

private:
    std::vector<guint> sources_;
};

}  // namespace

// Blocks until the main loop ends. A failed setup returns 1 and sends no exit event; otherwise the
// exit event goes out after the queue is closed, and the code kept by request_exit is returned.
int Shell::run() {
    running_ = true;
    bool failed = false;
    // Posted rather than called, so setup runs inside the loop and gtk_main_quit has a loop to
    // end. Capturing `failed` by reference holds because this work has run or been dropped by
    // close_main_queue before run() returns.
    post_to_main([this, &failed]() {
        if (setup_) {
            if (auto ready = setup_(); !ready) {
                std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
                failed = true;
                gtk_main_quit();
                return;
            }
        }
        RunEvent ready{RunEventKind::ready};
        if (run_event_handler_) run_event_handler_(ready);
    });
    {
        // The inner scope stops the watching as soon as the loop ends. A signal during the exit
        // steps then takes its default action instead of waiting for a loop that is gone.
        const TerminationSignals heard_on_the_loop(termination_handler_);
        gtk_main();
    }
    running_ = false;
    hide_windows_at_exit();
    // Nothing posted from now on will run: fail it rather than leave a
    // waiting thread blocked for ever.
    close_main_queue();
    if (failed) return 1;
    RunEvent ending{RunEventKind::exit, exit_code_};
    if (run_event_handler_) run_event_handler_(ending);
    return exit_code_;
}

void Shell::hide_windows_at_exit() {
    // What follows the loop (the exit steps, the runtime's end, the threads
    // joined) can wait seconds on a service that does not answer; the
    // windows leave the screen now, not when the process is gone. Nothing
    // after the loop flushes the display, so the requests are sent here.
    for (auto &window : windows_)
        if (!window->destroyed_) gtk_widget_hide(window->window_);
    if (GdkDisplay *display = gdk_display_get_default()) gdk_display_flush(display);
}

// Returns before anything is decided, and works from any thread: the request is handled later on
// the main loop, where the event handler may still refuse it.
void Shell::exit(int code) {
    post_to_main([this, code]() { request_exit(code); });
}

// The handler receives the event itself and can set prevent_exit on it, which leaves the loop
// running and exit_code_ untouched. A request without a code ends with 0.
void Shell::request_exit(std::optional<int> code) {
    RunEvent request{RunEventKind::exit_requested, code};
    if (run_event_handler_) run_event_handler_(request);
    if (request.prevent_exit) return;
    exit_code_ = code.value_or(0);
    // Level 0 means that no loop is running, and gtk_main_quit may only be called inside one.
    if (gtk_main_level() > 0) gtk_main_quit();
}

// GDK measures in logical units, and each value is multiplied by the monitor's scale to give
// device pixels: a width of 1920 at scale 2 becomes 3840. The list is empty without a display.
std::vector<Monitor> Shell::monitors() const {
    std::vector<Monitor> result;
    GdkDisplay *display = gdk_display_get_default();
    if (!display) return result;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor *m = gdk_display_get_monitor(display, i);
        const int scale = gdk_monitor_get_scale_factor(m);
        GdkRectangle geometry, work;
        gdk_monitor_get_geometry(m, &geometry);
        gdk_monitor_get_workarea(m, &work);
        const char *model = gdk_monitor_get_model(m);
        // GDK may know no model; the monitor is then named by its index, such as "monitor 0".
        result.push_back({model ? model : "monitor " + std::to_string(i),
                          {geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale},
                          {work.x * scale, work.y * scale, work.width * scale, work.height * scale},
                          static_cast<double>(scale)});
    }
    return result;
}

// When GDK names no primary monitor, the first one stands in, or none if the list is empty.
// Otherwise the primary is found by index, which relies on monitors() keeping GDK's order and
// skipping no entry.
std::optional<Monitor> Shell::primary_monitor() const {
    GdkDisplay *display = gdk_display_get_default();
    GdkMonitor *primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
    const auto all = monitors();
    if (!primary) return all.empty() ? std::nullopt : std::optional(all.front());
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (gdk_display_get_monitor(display, i) == primary) return all[static_cast<size_t>(i)];
    return std::nullopt;
}

// Scaled by the monitor under the pointer, to match monitors(): (100, 50) at scale 2 gives (200,
// 100). Without a display, seat or pointer there is no position.
std::optional<Position> Shell::cursor_position() const {
    GdkDisplay *display = gdk_display_get_default();
    GdkSeat *seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice *pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor *m = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return Position{x * scale, y * scale};
}

}  // namespace platform::shell
