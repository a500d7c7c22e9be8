// Windows: each a GtkWindow holding a WebKitWebView with a content manager
// of its own (so a message tells which window sent it), its navigation
// and new-window policy, and what the program may ask of it.
#include "platform/log/log.h"
#include "platform/shell/log_target.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/shell_internal.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace platform::shell {
namespace {

using OwnedScript = GOwned<WebKitUserScript, webkit_user_script_unref>;
using OwnedFeatures = GOwned<WebKitFeatureList, webkit_feature_list_unref>;

void disable_link_preconnect(WebKitSettings *settings) {
    // A link to an outside host would otherwise be pre-connected on hover
    // even though the navigation itself is refused.
    const OwnedFeatures features(webkit_settings_get_all_features());
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
        WebKitFeature *feature = webkit_feature_list_get(features.get(), i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), "LinkPreconnect") == 0)
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
}

// Until the page paints, the window shows this colour instead of the
// toolkit's pale default, which would flash before a dark page.
void paint_background(GtkWidget *window, WebKitWebView *view, std::uint32_t rgb) {
    const GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &colour);
    char rule[64];
    std::snprintf(rule, sizeof rule, "window { background-color: #%06x; }", rgb & 0xffffff);
    const GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

std::string label_script(const std::string &label) {
    return "window.__QUILLORY_BRIDGE__ = Object.assign(window.__QUILLORY_BRIDGE__ || {}, {windowLabel: " +
           js_string(label) + "});";
}

}  // namespace

gboolean Window::Hooks::on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
    auto *window = static_cast<Window *>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction *action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest *request = webkit_navigation_action_get_request(action);
    const std::string url = webkit_uri_request_get_uri(request);
    bool admitted;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        admitted = window->allow_new_window_ && window->allow_new_window_(url);
    } else {
        admitted = (!window->allow_navigation_ || window->allow_navigation_(url)) &&
                   (!window->shell_->navigation_hook_ || window->shell_->navigation_hook_(window->label_, url));
    }
    if (admitted) return FALSE;  // WebKit's default: go ahead
    const char *kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new-window" : "navigation";
    log::info(LOG_TARGET, "refused {} of window {} to {}", kind, window->label_, url);
    if (window->shell_->refusals_.size() < 256) window->shell_->refusals_.push_back({kind, window->label_, url});
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget *Window::Hooks::on_create(WebKitWebView *, WebKitNavigationAction *action, gpointer data) {
    auto *window = static_cast<Window *>(data);
    const char *url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (window->allow_new_window_ && window->allow_new_window_(url ? url : ""))
        log::warn(LOG_TARGET, "window {}: new windows are not supported; refusing {}", window->label_, url ? url : "");
    else
        log::info(LOG_TARGET, "refused new-window of window {} to {}", window->label_, url ? url : "");
    if (window->shell_->refusals_.size() < 256)
        window->shell_->refusals_.push_back({"new-window", window->label_, url ? url : ""});
    return nullptr;
}

void Window::Hooks::on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
    auto *window = static_cast<Window *>(data);
    if ((event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) && window->shell_->page_load_handler_)
        window->shell_->page_load_handler_(window->label_, event == WEBKIT_LOAD_STARTED);
    if (event == WEBKIT_LOAD_FINISHED) window->loaded_since_recovery_ = true;
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) window->start_loads_after_first_commit();
    if (event != WEBKIT_LOAD_STARTED) return;
    window->page_ = std::make_shared<const PageToken>();
    // A new page starts without listeners.
    std::lock_guard lock(window->shell_->listeners_->mutex);
    window->shell_->listeners_->by_window.erase(window->label_);
}

// A page that could not load leaves its window blank and silent: the log
// says which, and why.
gboolean Window::Hooks::on_load_failed(WebKitWebView *, WebKitLoadEvent event, gchar *uri, GError *error,
                                       gpointer data) {
    auto *window = static_cast<Window *>(data);
    platform::log::warn(LOG_TARGET, "The {} window could not load {} ({}): {}", window->label_, uri ? uri : "",
                        event == WEBKIT_LOAD_STARTED ? "before the server answered" : "after it answered",
                        error ? error->message : "no reason given");
    return FALSE;  // WebKit's own error page, as before
}

// A web process that crashed or was ended for its memory leaves its window
// blank and its page silent for good: the page is loaded again in a new
// one. A page that ends its process again before it has finished loading
// is left as it is, rather than loaded again without end. A process the
// program ended itself (quitting) is not replaced.
void Window::Hooks::on_web_process_terminated(WebKitWebView *view, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
    auto *window = static_cast<Window *>(data);
    // The views waiting for this one's first page start their own process.
    window->start_loads_after_first_commit();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || window->destroyed_) return;
    const char *why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
    if (!window->loaded_since_recovery_) {
        platform::log::error(LOG_TARGET,
                             "The web process of the {} window {} again before its page loaded; not loading it again",
                             window->label_, why);
        return;
    }
    platform::log::error(LOG_TARGET, "The web process of the {} window {}; loading its page again", window->label_, why);
    window->loaded_since_recovery_ = false;
    webkit_web_view_reload(view);
}

gboolean Window::Hooks::on_delete(GtkWidget *, GdkEvent *, gpointer data) {
    auto *window = static_cast<Window *>(data);
    return window->on_close_ && window->on_close_() ? TRUE : FALSE;
}

void Window::Hooks::on_destroy(GtkWidget *, gpointer data) {
    auto *window = static_cast<Window *>(data);
    // The content manager may outlive the view for a moment; no message
    // may reach this window after it is gone.
    if (WebKitUserContentManager *content = webkit_web_view_get_user_content_manager(window->view_)) {
        g_signal_handlers_disconnect_by_data(content, window);
        // The channels' handlers carry their own entry, not the window.
        g_signal_handlers_disconnect_matched(content, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(Window::Hooks::on_channel), nullptr);
    }
    window->page_.reset();
    if (window->destroyed_) return;  // the shell itself is closing it
    window->destroyed_ = true;
    window->start_loads_after_first_commit();
    window->shell_->forget_window(window);
}

std::expected<Window *, std::string> Shell::create_window(const WindowDefinition &def,
                                                          NavigationHandler allow_navigation,
                                                          NewWindowHandler allow_new_window) {
    if (window(def.label)) return std::unexpected("a window labelled " + def.label + " already exists");
    auto owned = std::unique_ptr<Window>(new Window());
    Window *w = owned.get();
    w->label_ = def.label;
    w->shell_ = this;
    w->allow_navigation_ = std::move(allow_navigation);
    w->allow_new_window_ = std::move(allow_new_window);
    w->page_ = std::make_shared<const PageToken>();

    // One content manager per view, so a message tells which window sent it.
    const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    g_signal_connect(content.get(), (std::string("script-message-with-reply-received::") + BRIDGE_NAME).c_str(),
                     G_CALLBACK(Window::Hooks::on_message), w);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), BRIDGE_NAME, nullptr);
    for (const auto &[name, handler] : channels_) {
        g_signal_connect_data(content.get(), ("script-message-with-reply-received::" + name).c_str(),
                              G_CALLBACK(Window::Hooks::on_channel), new ChannelEntry{w, handler},
                              [](gpointer p, GClosure *) { delete static_cast<ChannelEntry *>(p); }, GConnectFlags(0));
        webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), name.c_str(), nullptr);
    }
    std::vector<std::string> scripts{label_script(def.label)};
    scripts.insert(scripts.end(), init_scripts_.begin(), init_scripts_.end());
    for (const auto &source : scripts) {
        const OwnedScript script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content.get(), script.get());
    }
    const GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    disable_link_preconnect(settings.get());
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    // Only a see-through window needs the compositor (it is what clears the
    // transparent areas). An opaque page drawn without it keeps no layer
    // backing stores and no GL surfaces, which with a software renderer
    // are most of the web process's memory.
    if (!def.transparent)
        webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Every window's page runs in one web process: a process per window
    // would cost a whole second engine for a page of the same origin. The
    // views still keep content managers of their own, so the label a
    // message carries is the one this side gave its window.
    WebKitWebView *related = nullptr;
    for (const auto &other : windows_)
        if (!other->destroyed_) {
            related = other->view_;
            break;
        }
    // A related view takes its web context from the view it joins, and
    // WebKit refuses to be told both.
    w->view_ = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", content.get(), "settings",
                                                      settings.get(), nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                                      "user-content-manager", content.get(), "settings",
                                                      settings.get(), nullptr));
    if (!w->view_) return std::unexpected("Could not create the webview of window " + def.label);
    g_signal_connect(w->view_, "decide-policy", G_CALLBACK(Window::Hooks::on_decide_policy), w);
    g_signal_connect(w->view_, "create", G_CALLBACK(Window::Hooks::on_create), w);
    g_signal_connect(w->view_, "load-changed", G_CALLBACK(Window::Hooks::on_load_changed), w);
    g_signal_connect(w->view_, "load-failed", G_CALLBACK(Window::Hooks::on_load_failed), w);
    g_signal_connect(w->view_, "web-process-terminated", G_CALLBACK(Window::Hooks::on_web_process_terminated), w);

    w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w->window_) return std::unexpected("Could not create window " + def.label);
    GtkWindow *gw = GTK_WINDOW(w->window_);
    gtk_window_set_title(gw, def.title.c_str());
    gtk_window_set_default_size(gw, def.width, def.height);
    // A GTK window that is not resizable takes the webview's natural size
    // and ignores the configured one; pinning the size range keeps both.
    w->fixed_size_ = !def.resizable;
    if (w->fixed_size_) w->pin_size(def.width, def.height);
    gtk_window_set_decorated(gw, def.decorations);
    gtk_window_set_keep_above(gw, def.always_on_top);
    w->always_on_top_ = def.always_on_top;
    gtk_window_set_skip_taskbar_hint(gw, def.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, def.skip_taskbar);
    gtk_window_set_accept_focus(gw, def.focus);
    gtk_window_set_focus_on_map(gw, def.focus);
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    if (def.min_width || def.min_height) {
        GdkGeometry hints{};
        hints.min_width = def.min_width.value_or(0);
        hints.min_height = def.min_height.value_or(0);
        gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (def.transparent) {
        if (GdkVisual *visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window_)))
            gtk_widget_set_visual(w->window_, visual);
        gtk_widget_set_app_paintable(w->window_, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view_, &clear);
    } else if (def.background) {
        paint_background(w->window_, w->view_, *def.background);
    }
    g_signal_connect(w->window_, "delete-event", G_CALLBACK(Window::Hooks::on_delete), w);
    g_signal_connect(w->window_, "destroy", G_CALLBACK(Window::Hooks::on_destroy), w);
    gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));
    gtk_widget_show(GTK_WIDGET(w->view_));
    if (def.visible) gtk_widget_show(w->window_);
    gtk_widget_realize(w->window_);

    // A view that joins another's web process loads once that view's first
    // page has been committed there. Started together in a process that is
    // still starting, on a busy machine, the two first loads sometimes
    // became one: the joining view's page was loaded twice and the other
    // view's never, leaving its window blank and silent for good.
    const std::string url = page_origin() + "/" + (def.url.starts_with('/') ? def.url.substr(1) : def.url);
    Window *joined = nullptr;
    for (const auto &other : windows_)
        if (!other->destroyed_ && other->view_ == related) joined = other.get();
    if (joined && !joined->first_page_committed_)
        joined->loads_after_first_commit_.emplace_back(def.label, url);
    else
        webkit_web_view_load_uri(w->view_, url.c_str());
    windows_.push_back(std::move(owned));
    return w;
}

void Window::start_loads_after_first_commit() {
    first_page_committed_ = true;
    for (const auto &[label, url] : std::exchange(loads_after_first_commit_, {}))
        // Unless it has gone, or a window of that label made since has loaded.
        if (Window *waiting = shell_->window(label); waiting && !webkit_web_view_get_uri(waiting->view_))
            webkit_web_view_load_uri(waiting->view_, url.c_str());
}

Window *Shell::window(std::string_view label) {
    for (auto &w : windows_)
        if (w->label_ == label && !w->destroyed_) return w.get();
    return nullptr;
}

std::vector<std::string> Shell::window_labels() const {
    std::vector<std::string> labels;
    for (const auto &w : windows_)
        if (!w->destroyed_) labels.push_back(w->label_);
    return labels;
}

void Shell::forget_window(Window *gone) {
    {
        std::lock_guard lock(listeners_->mutex);
        listeners_->by_window.erase(gone->label_);
    }
    resources_.close_all(gone->label_);
    // Freed later: GTK is still inside this window's destroy signal.
    post_to_main([this, gone]() {
        std::erase_if(windows_, [gone](const std::unique_ptr<Window> &w) { return w.get() == gone; });
        if (windows_.empty() && running_) request_exit(std::nullopt);
    });
}

// ---- Window ----

void Window::show() {
    gtk_widget_show(window_);
}
void Window::hide() {
    if (!gtk_widget_get_visible(window_)) return;
    // GTK forgets where an unmapped window was and would place it afresh
    // (centred) when it is shown again; keep it where it was instead.
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_widget_hide(window_);
    gtk_window_move(GTK_WINDOW(window_), x, y);
}
// Focus is only asked for the user, who has just pressed a shortcut or clicked the pill, the tray or
// the page. GTK would stamp the request with the last input it saw itself, which a global shortcut
// (grabbed on another connection) never is: after another program has taken the focus since, the X
// server, or a window manager's focus-stealing prevention, refuses a request older than that. The
// server's current time is the moment of the user's request.
void Window::focus() {
    GdkWindow *native = gtk_widget_get_window(window_);
    if (native && GDK_IS_X11_WINDOW(native))
        gtk_window_present_with_time(GTK_WINDOW(window_), gdk_x11_get_server_time(native));
    else
        gtk_window_present(GTK_WINDOW(window_));
}
void Window::close() {
    if (on_close_ && on_close_()) return;
    gtk_widget_destroy(window_);
}
void Window::minimize() { gtk_window_iconify(GTK_WINDOW(window_)); }
void Window::toggle_maximize() {
    GtkWindow *w = GTK_WINDOW(window_);
    if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
    else
        gtk_window_maximize(w);
}
void Window::start_dragging() {
    auto pointer = shell_->cursor_position();
    if (!pointer) return;
    const double scale = scale_factor();
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, static_cast<int>(pointer->x / scale),
                               static_cast<int>(pointer->y / scale), GDK_CURRENT_TIME);
}
void Window::set_always_on_top(bool on) {
    always_on_top_ = on;
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
}
void Window::set_skip_taskbar(bool on) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), on);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), on);
}
void Window::set_focusable(bool on) {
    gtk_window_set_accept_focus(GTK_WINDOW(window_), on);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), on);
}
void Window::set_ignore_cursor_events(bool on) {
    if (on) {
        cairo_region_t *empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(window_, empty);
        cairo_region_destroy(empty);
    } else {
        gtk_widget_input_shape_combine_region(window_, nullptr);
    }
}
void Window::pin_size(int width, int height) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}
void Window::set_size(Size physical) {
    const double scale = scale_factor();
    const int width = std::max(1, static_cast<int>(physical.width / scale));
    const int height = std::max(1, static_cast<int>(physical.height / scale));
    if (fixed_size_) pin_size(width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
}
void Window::set_position(Position physical) {
    const double scale = scale_factor();
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(physical.x / scale), static_cast<int>(physical.y / scale));
}
bool Window::is_visible() const { return gtk_widget_get_visible(window_); }
Position Window::outer_position() const {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const double scale = scale_factor();
    return {static_cast<int>(x * scale), static_cast<int>(y * scale)};
}
Size Window::outer_size() const {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    const double scale = scale_factor();
    return {static_cast<int>(width * scale), static_cast<int>(height * scale)};
}
double Window::scale_factor() const { return gtk_widget_get_scale_factor(window_); }
std::optional<Monitor> Window::current_monitor() const {
    GdkWindow *gdk = gtk_widget_get_window(window_);
    GdkDisplay *display = gdk_display_get_default();
    if (!gdk || !display) return shell_->primary_monitor();
    GdkMonitor *m = gdk_display_get_monitor_at_window(display, gdk);
    const auto all = shell_->monitors();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (gdk_display_get_monitor(display, i) == m) return all[static_cast<size_t>(i)];
    return shell_->primary_monitor();
}
void Window::evaluate_script(const std::string &script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void Window::snapshot_png(const std::string &path, std::function<void(std::optional<std::string>)> done) {
    struct Pending {
        std::string path;
        std::function<void(std::optional<std::string>)> done;
    };
    auto *pending = new Pending{path, std::move(done)};
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            std::unique_ptr<Pending> p(static_cast<Pending *>(data));
            GError *failure = nullptr;
            cairo_surface_t *surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &failure);
            const OwnedError error(failure);
            if (!surface) {
                p->done(error ? std::string(error->message) : std::string("no snapshot"));
                return;
            }
            const cairo_status_t status = cairo_surface_write_to_png(surface, p->path.c_str());
            cairo_surface_destroy(surface);
            if (status != CAIRO_STATUS_SUCCESS)
                p->done(std::string(cairo_status_to_string(status)));
            else
                p->done(std::nullopt);
        },
        pending);
}

}  // namespace platform::shell
