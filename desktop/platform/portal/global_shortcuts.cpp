/*
 * Talks to the desktop portal over the session bus to register global shortcuts and to learn when
 * they are pressed and released. A request returns only the object path of a request object; its
 * real answer comes later as a signal. pump() runs the signal callbacks, which fill a map of
 * responses and a queue of shortcut signals, and take_response() and next_signal() empty them. The
 * order is connect, create a session, pump until its response brings the session handle, then bind
 * shortcuts with that handle. The map and the queue have no lock, so these calls must not overlap
 * on different threads.
 */
#include "platform/portal/global_shortcuts.h"

#include <gio/gio.h>

#include <map>
#include <random>

namespace platform::portal {
namespace {

constexpr const char *BUS_NAME = "org.freedesktop.portal.Desktop";
constexpr const char *OBJECT_PATH = "/org/freedesktop/portal/desktop";
constexpr const char *SHORTCUTS_INTERFACE = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char *REQUEST_INTERFACE = "org.freedesktop.portal.Request";
constexpr const char *REGISTRY_INTERFACE = "org.freedesktop.host.portal.Registry";

// Takes ownership of the error and frees it, so the caller must not use it afterwards. Stripping
// removes the "GDBus.Error:" prefix with the remote error name and leaves the readable message.
std::string take_error(GError *error) {
    if (error) g_dbus_error_strip_remote_error(error);
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Appends 64 random bits as 16 hex digits, lowest four bits first. The token becomes part of an
// object path, so it may contain only letters, digits and underscores. Each thread has its own
// generator, so no lock is needed.
std::string fresh_token() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token = "quillory_";
    std::uint64_t bits = random();
    for (int i = 0; i < 16; ++i, bits >>= 4) token += HEX[bits & 0xf];
    return token;
}

// Returns a reference the caller must release. The connection is shared within the process, and
// error_text is written only on failure.
GDBusConnection *session_bus(std::string &error_text) {
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) error_text = take_error(error);
    return bus;
}

}  // namespace

// Meant for nonzero codes: 0 is the portal's success, yet here it would read as a failure with
// response code 0.
std::string response_reason(std::uint32_t code) {
    if (code == 1) return "Portal request was cancelled";
    if (code == 2) return "Portal request didn't succeed with no information";
    return "Portal request failed with response code " + std::to_string(code);
}

std::expected<void, std::string> register_host_app(const std::string &app_id) {
    std::string error_text;
    GDBusConnection *bus = session_bus(error_text);
    if (!bus) return std::unexpected(error_text);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GError *error = nullptr;
    // Blocks until the reply or the default timeout, which -1 selects. The format string consumes
    // the builder and the call takes the floating tuple, so neither is freed here.
    GVariant *reply = g_dbus_connection_call_sync(bus, BUS_NAME, OBJECT_PATH, REGISTRY_INTERFACE, "Register",
                                                  g_variant_new("(sa{sv})", app_id.c_str(), &options), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return std::unexpected(take_error(error));
    g_variant_unref(reply);
    return {};
}

// Owns the connection, the private context and the subscriptions. The callbacks get a raw pointer
// to this object, so it must stay at one address while subscribed; it lives behind a unique_ptr
// for that reason.
struct GlobalShortcuts::Impl {
    GDBusConnection *bus = nullptr;
    // Signals are delivered in the context that was the thread's default
    // when they were subscribed: this one, iterated only by pump().
    GMainContext *context = nullptr;
    // Zero means not subscribed, as GDBus never hands out 0 as an id.
    guint response_subscription = 0;
    guint activated_subscription = 0;
    guint deactivated_subscription = 0;
    // Keyed by request object path. A response that nobody takes stays here until the object is
    // destroyed.
    std::map<std::string, Response> responses;
    std::deque<ShortcutSignal> signals;

    // Also cleans up after a connect() that failed half-way, when the bus or the context may still
    // be null. The subscriptions go first, while the members their callbacks write to still exist.
    ~Impl() {
        if (bus) {
            for (guint id : {response_subscription, activated_subscription, deactivated_subscription})
                if (id) g_dbus_connection_signal_unsubscribe(bus, id);
            g_object_unref(bus);
        }
        if (context) {
            // Let the unsubscriptions' clean-ups run before the context goes.
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_unref(context);
        }
    }

    static void on_response(GDBusConnection *, const gchar *, const gchar *path, const gchar *, const gchar *,
                            GVariant *parameters, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        // Checked first because g_variant_get() requires the format to match the value; a signal
        // of another shape is dropped.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        Response response;
        GVariant *results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &response.code, &results);
        const gchar *session = nullptr;
        // The handle is accepted as a plain string or as an object path. Either way the pointer is
        // borrowed from results, so it is copied into the response before results is released.
        if (g_variant_lookup(results, "session_handle", "&s", &session) ||
            g_variant_lookup(results, "session_handle", "&o", &session))
            response.session_handle = session;
        if (GVariant *bound = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
            GVariantIter iter;
            g_variant_iter_init(&iter, bound);
            const gchar *id = nullptr;
            GVariant *props = nullptr;
            // Each turn yields a borrowed id and a new reference to the properties, which has to
            // be dropped even though they are not read.
            while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
                response.shortcuts.emplace_back(id);
                g_variant_unref(props);
            }
            g_variant_unref(bound);
        }
        g_variant_unref(results);
        self->responses[path] = std::move(response);
    }

    // Serves both the press and the release signal; the member name tells them apart, giving true
    // for "Activated" and false for "Deactivated". The timestamp and the options are skipped by
    // passing null.
    static void on_shortcut(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *member,
                            GVariant *parameters, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar *session = nullptr;
        const gchar *id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        self->signals.push_back({g_strcmp0(member, "Activated") == 0, session, id});
    }

    guint subscribe(const char *interface, const char *member, GDBusSignalCallback callback) {
        // GDBus notes the thread's default context at the moment of subscribing. The push makes
        // that the private context, and the pop must follow so that the caller's other work keeps
        // its own.
        g_main_context_push_thread_default(context);
        // No sender filter: the match on a well-known name is not reliable
        // on every bus, and requests are told apart by their object paths.
        const guint id = g_dbus_connection_signal_subscribe(bus, nullptr, interface, member, nullptr, nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
        g_main_context_pop_thread_default(context);
        return id;
    }

    // Sends one portal method and returns the path of its request object, not the outcome. Even if
    // the signal with the outcome arrives before this reply, it waits in the context until pump()
    // and is stored by path, so the order does not matter.
    std::expected<std::string, std::string> call_request(const char *method, GVariant *parameters) {
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(bus, BUS_NAME, OBJECT_PATH, SHORTCUTS_INTERFACE, method,
                                                      parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                      nullptr, &error);
        if (!reply) return std::unexpected(take_error(error));
        const gchar *path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        // Copied because the path points into the reply, which is released next.
        std::string handle = path;
        g_variant_unref(reply);
        return handle;
    }
};

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as unique_ptr needs that to delete it.
GlobalShortcuts::~GlobalShortcuts() = default;

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> GlobalShortcuts::connect() {
    auto impl = std::make_unique<Impl>();
    std::string error_text;
    impl->bus = session_bus(error_text);
    if (!impl->bus) return std::unexpected(error_text);
    GError *error = nullptr;
    // The version number itself is not used. Reading it shows whether the portal offers the
    // shortcuts interface, so a desktop without it fails here and not at the first request.
    GVariant *version = g_dbus_connection_call_sync(
            impl->bus, BUS_NAME, OBJECT_PATH, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", SHORTCUTS_INTERFACE, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &error);
    if (!version) return std::unexpected(take_error(error));
    g_variant_unref(version);
    // Has to exist before subscribe(), which makes it the thread's default context for the time of
    // the subscription.
    impl->context = g_main_context_new();
    // Subscribed before any request is made, so no answer can be missed.
    impl->response_subscription = impl->subscribe(REQUEST_INTERFACE, "Response", &Impl::on_response);
    return std::unique_ptr<GlobalShortcuts>(new GlobalShortcuts(std::move(impl)));
}

// The result is the request path to pass to take_response(); the session handle comes inside that
// response. Two separate tokens are sent, one naming the request and one naming the session.
std::expected<std::string, std::string> GlobalShortcuts::create_session() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(fresh_token().c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(fresh_token().c_str()));
    return impl_->call_request("CreateSession", g_variant_new("(a{sv})", &options));
}

std::expected<std::string, std::string> GlobalShortcuts::bind_shortcuts(
        const std::string &session_handle, const std::vector<ShortcutDefinition> &shortcuts) {
    // An object path argument must be well formed before g_variant_new() is given it, so a bad
    // handle, including an empty one, becomes an ordinary error.
    if (!g_variant_is_object_path(session_handle.c_str()))
        return std::unexpected("invalid session handle '" + session_handle + "'");
    // Done on the first bind only. Subscribing again on a later bind would queue every press and
    // release twice.
    if (!impl_->activated_subscription) {
        impl_->activated_subscription = impl_->subscribe(SHORTCUTS_INTERFACE, "Activated", &Impl::on_shortcut);
        impl_->deactivated_subscription = impl_->subscribe(SHORTCUTS_INTERFACE, "Deactivated", &Impl::on_shortcut);
    }
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto &shortcut : shortcuts) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(shortcut.description.c_str()));
        if (shortcut.preferred_trigger)
            g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                                  g_variant_new_string(shortcut.preferred_trigger->c_str()));
        // The format string ends the properties builder, so each shortcut starts a fresh one.
        g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &props);
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(fresh_token().c_str()));
    return impl_->call_request("BindShortcuts",
                               g_variant_new("(oa(sa{sv})sa{sv})", session_handle.c_str(), &list, "", &options));
}

// Runs whatever is pending and returns without waiting, since FALSE means do not block. Call it
// regularly: between calls neither responses nor shortcut signals become visible.
void GlobalShortcuts::pump() {
    while (g_main_context_iteration(impl_->context, FALSE)) {
    }
}

// nullopt means no answer has been dispatched yet, so pump and ask again. A response is handed out
// once; a second call with the same path finds nothing.
std::optional<Response> GlobalShortcuts::take_response(const std::string &request_path) {
    auto it = impl_->responses.find(request_path);
    if (it == impl_->responses.end()) return std::nullopt;
    Response response = std::move(it->second);
    impl_->responses.erase(it);
    return response;
}

// Oldest first, so a press comes out before the release that followed it. Call it until it returns
// nullopt to drain what one pump() collected.
std::optional<ShortcutSignal> GlobalShortcuts::next_signal() {
    if (impl_->signals.empty()) return std::nullopt;
    ShortcutSignal signal = std::move(impl_->signals.front());
    impl_->signals.pop_front();
    return signal;
}

}  // namespace platform::portal
