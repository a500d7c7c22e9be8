#include "platform/shell/shell.h"

#include "platform/log/log.h"
#include "platform/shell/log_target.h"
#include "platform/shell/access.h"
#include "platform/shell/assets.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/url_pattern.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace platform::shell {

// Listener ids the pages registered, per window label and event name.
struct Shell::Listeners {
    std::mutex mutex;
    std::map<std::string, std::map<std::string, std::set<std::int64_t>, std::less<>>, std::less<>> by_window;
    std::int64_t next_id = 1;
};

struct Shell::Pool {
    asio::thread_pool pool{4};
};

namespace {

// What a window's message channel signal carries: the window and a share
// of the channel's handler.
struct ChannelEntry {
    Window *window;
    std::shared_ptr<const Shell::ChannelHandler> handler;
};

// The name of the page's message channel: window.webkit.messageHandlers.quillory.
constexpr const char *BRIDGE_NAME = "quillory";

std::string js_string(const Json &value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void serve_request(WebKitURISchemeRequest *request, gpointer data) {
    const auto *shell = static_cast<const Shell *>(data);
    const char *uri_text = webkit_uri_scheme_request_get_uri(request);
    GUri *uri = g_uri_parse(uri_text, G_URI_FLAGS_ENCODED, nullptr);
    const bool local = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0 && g_uri_get_port(uri) == -1;
    const std::string path = uri ? g_uri_get_path(uri) : "";
    if (uri) g_uri_unref(uri);
    const EmbeddedAsset *asset = local ? resolve_asset(shell->context().assets, path) : nullptr;
    auto body = asset ? decompress(*asset) : std::unexpected(std::string("no such page"));
    if (!body) {
        GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = body->size();
    auto *owned = new std::string(std::move(*body));
    GBytes *bytes = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::string *>(p); },
                                               owned);
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    const std::string mime(asset->mime_type);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (auto csp = content_security_policy_for(shell->context().content_security_policy, *asset))
        soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void disable_link_preconnect(WebKitSettings *settings) {
    // A link to an outside host would otherwise be pre-connected on hover
    // even though the navigation itself is refused.
    WebKitFeatureList *features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature *feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), "LinkPreconnect") == 0)
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

// A call's named arguments: its JSON body when that is an object, else an
// empty object.
const Json &object_args(const Invocation &call) {
    static const Json empty = Json::object();
    const Json *body = std::get_if<Json>(&call.body);
    return body && body->is_object() ? *body : empty;
}

bool valid_event_name(const std::string &name) {
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

std::string label_script(const std::string &label) {
    return "window.__QUILLORY_INTERNALS__ = Object.assign(window.__QUILLORY_INTERNALS__ || {}, {windowLabel: " +
           js_string(label) + "});";
}

}  // namespace

// Signal handlers that need the private parts of Window and Shell.
struct Window::Hooks {
    static gboolean on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                               gpointer data) {
        auto *window = static_cast<Window *>(data);
        Shell *shell = window->shell_;
        Invocation call;
        call.window_label = window->label_;
        call.shell = shell;
        call.states = &shell->states_;

        JSCValue *command = jsc_value_is_object(value) ? jsc_value_object_get_property(value, "cmd") : nullptr;
        if (command && jsc_value_is_string(command)) {
            gchar *text = jsc_value_to_string(command);
            call.command = text;
            g_free(text);
        }
        if (command) g_object_unref(command);
        JSCValue *args = jsc_value_is_object(value) ? jsc_value_object_get_property(value, "args") : nullptr;
        if (args && jsc_value_is_typed_array(args)) {
            gsize length = 0;
            const auto *data_ptr = static_cast<const std::uint8_t *>(jsc_value_typed_array_get_data(args, &length));
            call.body = std::vector<std::uint8_t>(data_ptr, data_ptr + length);
        } else if (args && !jsc_value_is_undefined(args)) {
            gchar *json = jsc_value_to_json(args, 0);
            call.body = json ? Json::parse(json, nullptr, false) : Json();
            if (std::get<Json>(call.body).is_discarded()) call.body = Json();
            g_free(json);
        }
        if (args) g_object_unref(args);

        JSCContext *js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        webkit_script_message_reply_ref(reply);
        call.reply = Reply([js, reply](const CommandResult &result) {
            Json answer = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
            std::string text = js_string(answer);
            auto deliver = [js, reply, text = std::move(text)]() {
                JSCValue *reply_value = jsc_value_new_from_json(js, text.c_str());
                webkit_script_message_reply_return_value(reply, reply_value);
                g_object_unref(reply_value);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            };
            if (is_main_thread())
                deliver();
            else
                post_to_main(std::move(deliver));
        });
        const char *uri = webkit_web_view_get_uri(window->view_);
        if (call.command.empty()) {
            call.reply.send(std::unexpected(Json("Invalid IPC message: a command name is required")));
            return TRUE;
        }
        shell->dispatch_from(std::move(call), uri && shell->is_local_page(uri));
        return TRUE;
    }

    static gboolean on_channel(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                               gpointer data) {
        auto *entry = static_cast<ChannelEntry *>(data);
        gchar *json = jsc_value_to_json(value, 0);
        Json message = json ? Json::parse(json, nullptr, false) : Json();
        g_free(json);
        (*entry->handler)(entry->window->label_, message);
        JSCValue *nothing = jsc_value_new_null(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, nothing);
        g_object_unref(nothing);
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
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

    static GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *action, gpointer data) {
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

    static void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
        auto *window = static_cast<Window *>(data);
        if ((event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) && window->shell_->page_load_handler_)
            window->shell_->page_load_handler_(window->label_, event == WEBKIT_LOAD_STARTED);
        if (event != WEBKIT_LOAD_STARTED) return;
        // A new page starts without listeners.
        std::lock_guard lock(window->shell_->listeners_->mutex);
        window->shell_->listeners_->by_window.erase(window->label_);
    }

    static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer data) {
        auto *window = static_cast<Window *>(data);
        return window->on_close_ && window->on_close_() ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget *, gpointer data) {
        auto *window = static_cast<Window *>(data);
        // The content manager may outlive the view for a moment; no message
        // may reach this window after it is gone.
        if (WebKitUserContentManager *content = webkit_web_view_get_user_content_manager(window->view_))
            g_signal_handlers_disconnect_by_data(content, window);
        if (window->destroyed_) return;  // the shell itself is closing it
        window->destroyed_ = true;
        window->shell_->forget_window(window);
    }
};

Shell::Shell(AppContext context)
    : context_(std::move(context)), listeners_(std::make_unique<Listeners>()), pool_(std::make_unique<Pool>()) {
    mark_main_thread();
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("Could not open the display");
    gchar *data_dir = g_build_filename(g_get_user_data_dir(), context_.identifier.c_str(), "webview", nullptr);
    gchar *cache_dir = g_build_filename(g_get_user_cache_dir(), context_.identifier.c_str(), "webview", nullptr);
    WebKitWebsiteDataManager *manager =
        webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(web_context_, context_.asset_scheme.c_str(), serve_request, this, nullptr);
    spawner_ = [this](std::function<void()> task) { asio::post(pool_->pool, std::move(task)); };
}

Shell::~Shell() {
    for (auto &window : windows_)
        if (!window->destroyed_) {
            window->destroyed_ = true;
            gtk_widget_destroy(window->window_);
        }
    pool_->pool.join();
    if (web_context_) g_object_unref(web_context_);
}

void Shell::spawn(std::function<void()> task) { spawner_(std::move(task)); }

std::string Shell::page_origin() const { return context_.asset_scheme + "://localhost"; }

bool Shell::is_local_page(std::string_view url) const {
    GUri *uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return false;
    const bool local = context_.asset_scheme == g_uri_get_scheme(uri) &&
                       g_strcmp0(g_uri_get_host(uri), "localhost") == 0 && g_uri_get_port(uri) == -1 &&
                       g_uri_get_userinfo(uri) == nullptr;
    g_uri_unref(uri);
    return local;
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

    // One content manager per view, so a message tells which window sent it.
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + BRIDGE_NAME).c_str(),
                     G_CALLBACK(Window::Hooks::on_message), w);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_NAME, nullptr);
    for (const auto &[name, handler] : channels_) {
        g_signal_connect_data(content, ("script-message-with-reply-received::" + name).c_str(),
                              G_CALLBACK(Window::Hooks::on_channel), new ChannelEntry{w, handler},
                              [](gpointer p, GClosure *) { delete static_cast<ChannelEntry *>(p); }, GConnectFlags(0));
        webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
    }
    std::vector<std::string> scripts{label_script(def.label)};
    scripts.insert(scripts.end(), init_scripts_.begin(), init_scripts_.end());
    for (const auto &source : scripts) {
        WebKitUserScript *script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    WebKitSettings *settings = webkit_settings_new();
    disable_link_preconnect(settings);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    if (!w->view_) return std::unexpected("Could not create the webview of window " + def.label);
    g_signal_connect(w->view_, "decide-policy", G_CALLBACK(Window::Hooks::on_decide_policy), w);
    g_signal_connect(w->view_, "create", G_CALLBACK(Window::Hooks::on_create), w);
    g_signal_connect(w->view_, "load-changed", G_CALLBACK(Window::Hooks::on_load_changed), w);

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
    }
    g_signal_connect(w->window_, "delete-event", G_CALLBACK(Window::Hooks::on_delete), w);
    g_signal_connect(w->window_, "destroy", G_CALLBACK(Window::Hooks::on_destroy), w);
    gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));
    gtk_widget_show(GTK_WIDGET(w->view_));
    if (def.visible) gtk_widget_show(w->window_);
    gtk_widget_realize(w->window_);

    const std::string url = page_origin() + "/" + (def.url.starts_with('/') ? def.url.substr(1) : def.url);
    webkit_web_view_load_uri(w->view_, url.c_str());
    windows_.push_back(std::move(owned));
    return w;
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
    // Freed later: GTK is still inside this window's destroy signal.
    post_to_main([this, gone]() {
        std::erase_if(windows_, [gone](const std::unique_ptr<Window> &w) { return w.get() == gone; });
        if (windows_.empty() && running_) request_exit(std::nullopt);
    });
}

std::expected<void, std::string> Shell::emit(std::string_view event, const Json &payload) {
    std::vector<std::string> labels;
    {
        std::lock_guard lock(listeners_->mutex);
        for (const auto &[label, events] : listeners_->by_window)
            if (events.contains(event)) labels.push_back(label);
    }
    for (const auto &label : labels)
        if (auto sent = emit_to(label, event, payload); !sent) return sent;
    return {};
}

std::expected<void, std::string> Shell::emit_to(std::string_view label, std::string_view event, const Json &payload) {
    std::string script;
    try {
        script = "window.__QUILLORY_INTERNALS__?.dispatchEvent?.(" +
                 js_string(Json{{"event", event}, {"payload", payload}}) + ");";
    } catch (const std::exception &e) {
        return std::unexpected(std::string("Could not encode event ") + std::string(event) + ": " + e.what());
    }
    post_to_main([this, label = std::string(label), script = std::move(script)]() {
        if (Window *w = window(label)) w->evaluate_script(script);
    });
    return {};
}

Json Shell::listen(std::string_view label, const Json &args) {
    const std::string event = args.value("event", "");
    std::int64_t id = 0;
    {
        std::lock_guard lock(listeners_->mutex);
        id = listeners_->next_id++;
        listeners_->by_window[std::string(label)][event].insert(id);
    }
    // After the page has its answer, so the listener is in place when the
    // waiting action emits.
    for (auto it = awaiting_listeners_.begin(); it != awaiting_listeners_.end();) {
        if (it->first == event) {
            post_to_main(std::move(it->second));
            it = awaiting_listeners_.erase(it);
        } else {
            ++it;
        }
    }
    return id;
}

void Shell::when_listened(std::string event, std::function<void()> action) {
    bool heard = false;
    {
        std::lock_guard lock(listeners_->mutex);
        for (const auto &[label, events] : listeners_->by_window)
            if (const auto it = events.find(event); it != events.end() && !it->second.empty()) heard = true;
    }
    if (heard)
        post_to_main(std::move(action));
    else
        awaiting_listeners_.emplace_back(std::move(event), std::move(action));
}

void Shell::unlisten(std::string_view label, const Json &args) {
    const std::string event = args.value("event", "");
    const std::int64_t id = args.value("eventId", std::int64_t{0});
    std::lock_guard lock(listeners_->mutex);
    const auto window_it = listeners_->by_window.find(label);
    if (window_it == listeners_->by_window.end()) return;
    const auto it = window_it->second.find(event);
    if (it == window_it->second.end()) return;
    it->second.erase(id);
    if (it->second.empty()) window_it->second.erase(it);
}

bool Shell::may_open(std::string_view url) const {
    const auto shell_settings = context_.plugins.find("shell");
    if (shell_settings == context_.plugins.end() || !shell_settings->contains("open")) return false;
    return matches_whole(shell_settings->at("open").get<std::string>(), url);
}

std::expected<void, std::string> Shell::open_url(std::string_view url) {
    if (!may_open(url)) return std::unexpected("Not allowed to open " + std::string(url));
    GError *error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no handler";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    return {};
}

void Shell::dispatch(Invocation call) { dispatch_from(std::move(call), true); }

void Shell::dispatch_from(Invocation call, bool local_page) {
    if (!admits(context_.access, call.command, call.window_label, local_page)) {
        call.reply.send(std::unexpected(Json(acl_refusal(call.command))));
        return;
    }
    if (call.command.starts_with("plugin:")) {
        const std::string_view name = std::string_view(call.command).substr(7);
        if (const auto plugin = plugins_.find(name.substr(0, name.find('|'))); plugin != plugins_.end()) {
            plugin->second(call, object_args(call));
            return;
        }
        Window *w = window(call.window_label);
        if (!w || !handle_shell_command(call, *w))
            call.reply.send(std::unexpected(Json("Command " + call.command + " not found")));
        return;
    }
    if (!invoke_handler_ || !invoke_handler_(call))
        call.reply.send(std::unexpected(Json("Command " + call.command + " not found")));
}

bool Shell::handle_shell_command(Invocation &call, Window &w) {
    const Json &args = object_args(call);
    const std::string &name = call.command;
    const auto done = [&](Json value = nullptr) { call.reply.send(std::move(value)); };
    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
        const auto event = args.find("event");
        if (event == args.end() || !event->is_string() || !valid_event_name(event->get<std::string>())) {
            call.reply.send(std::unexpected(Json(
                "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`, and must not be empty")));
        } else if (name == "plugin:event|listen") {
            done(listen(call.window_label, args));
        } else {
            unlisten(call.window_label, args);
            done();
        }
    } else if (name == "plugin:window|hide") {
        w.hide();
        done();
    } else if (name == "plugin:window|close") {
        // Answer first: closing may destroy the very page that asked.
        done();
        post_to_main([this, label = call.window_label]() {
            if (Window *target = window(label)) target->close();
        });
    } else if (name == "plugin:window|minimize") {
        w.minimize();
        done();
    } else if (name == "plugin:window|toggle_maximize" || name == "plugin:window|internal_toggle_maximize") {
        w.toggle_maximize();
        done();
    } else if (name == "plugin:window|start_dragging") {
        w.start_dragging();
        done();
    } else if (name == "plugin:app|version") {
        done(context_.version);
    } else if (name == "plugin:app|bundle_type") {
        done(std::getenv("APPIMAGE") ? std::string("appimage") : context_.package.bundle_type);
    } else if (name == "plugin:shell|open") {
        const std::string url = args.contains("path") ? args.value("path", "") : args.value("url", "");
        auto opened = open_url(url);
        call.reply.send(opened ? CommandResult(Json()) : std::unexpected(Json(opened.error())));
    } else if (name == "plugin:resources|close") {
        done();  // no native resource is handed to the page yet
    } else if (name == "plugin:updater|check" || name == "plugin:updater|download_and_install") {
        call.reply.send(std::unexpected(Json("Command " + name + " is not available yet")));
    } else {
        return false;
    }
    return true;
}

int Shell::run() {
    running_ = true;
    bool failed = false;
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
    gtk_main();
    running_ = false;
    // Nothing posted from now on will run: fail it rather than leave a
    // waiting thread blocked for ever.
    close_main_queue();
    if (failed) return 1;
    RunEvent ending{RunEventKind::exit, exit_code_};
    if (run_event_handler_) run_event_handler_(ending);
    return exit_code_;
}

void Shell::exit(int code) {
    post_to_main([this, code]() { request_exit(code); });
}

void Shell::request_exit(std::optional<int> code) {
    RunEvent request{RunEventKind::exit_requested, code};
    if (run_event_handler_) run_event_handler_(request);
    if (request.prevent_exit) return;
    exit_code_ = code.value_or(0);
    if (gtk_main_level() > 0) gtk_main_quit();
}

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
        result.push_back({model ? model : "monitor " + std::to_string(i),
                          {geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale},
                          {work.x * scale, work.y * scale, work.width * scale, work.height * scale},
                          static_cast<double>(scale)});
    }
    return result;
}

std::optional<Monitor> Shell::primary_monitor() const {
    GdkDisplay *display = gdk_display_get_default();
    GdkMonitor *primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
    const auto all = monitors();
    if (!primary) return all.empty() ? std::nullopt : std::optional(all.front());
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (gdk_display_get_monitor(display, i) == primary) return all[static_cast<size_t>(i)];
    return std::nullopt;
}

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
void Window::focus() { gtk_window_present(GTK_WINDOW(window_)); }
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
            GError *error = nullptr;
            cairo_surface_t *surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
                std::string text = error ? error->message : "no snapshot";
                if (error) g_error_free(error);
                p->done(text);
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
