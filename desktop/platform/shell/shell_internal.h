// What the shell's own files share and no one else sees: the shell's
// private records, the signal handlers that reach into Window and Shell,
// and the small helpers of the page bridge.
#pragma once

#include "platform/runtime/elastic_pool.h"
#include "platform/shell/gobject_ptr.h"
#include "platform/shell/shell.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace platform::shell {

// Listener ids the pages registered, per window label and event name.
struct Shell::Listeners {
    std::mutex mutex;
    std::map<std::string, std::map<std::string, std::set<std::int64_t>, std::less<>>, std::less<>> by_window;
    // Listeners inside the program, by id: the event name and the handler.
    std::map<std::int64_t, std::pair<std::string, std::shared_ptr<const NativeListener>>> native;
    std::int64_t next_id = 1;
};

// The page's commands that run off the main thread.
struct Shell::Pool {
    platform::runtime::ElasticPool pool{{.max_threads = 4, .thread_name = "quillory-cmd"}};
};

// Stands for one page of a window, from the start of its load until the
// next load starts or the window goes: what was asked by a page that has
// gone holds an expired token.
struct PageToken {};

// Signal handlers that need the private parts of Window and Shell: the
// page bridge's in bridge.cpp, the window's own in window.cpp.
struct Window::Hooks {
    static gboolean on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                               gpointer data);
    static gboolean on_channel(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                               gpointer data);
    static gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *action, gpointer data);
    static void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView *, WebKitLoadEvent event, gchar *uri, GError *error, gpointer data);
    static void on_web_process_terminated(WebKitWebView *, WebKitWebProcessTerminationReason reason, gpointer data);
    static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer data);
    static void on_destroy(GtkWidget *, gpointer data);
};

// What a window's message channel signal carries: the window and a share
// of the channel's handler.
struct ChannelEntry {
    Window *window;
    std::shared_ptr<const Shell::ChannelHandler> handler;
};

// The name of the page's message channel: window.webkit.messageHandlers.quillory.
inline constexpr const char *BRIDGE_NAME = "quillory";

// A value as JavaScript source; text that is not UTF-8 is replaced, never thrown on.
std::string js_string(const Json &value);

// The handler of the embedded page's URI scheme (scheme.cpp).
void serve_request(WebKitURISchemeRequest *request, gpointer shell);

inline void free_text(gchar *text) { g_free(text); }
using OwnedText = GOwned<gchar, free_text>;
using OwnedError = GOwned<GError, g_error_free>;

}  // namespace platform::shell
