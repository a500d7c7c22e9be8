// The page bridge: calls from a page's message channel become Invocations,
// checked against the window's permissions and dispatched to the shell's
// own commands, a plug-in or the program; answers go back through the
// call's reply on the main thread. Test builds' extra channels too.
#include "platform/json/document.h"
#include "platform/shell/access.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/package.h"
#include "platform/shell/shell_internal.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace platform::shell {
namespace {

// Deeper arguments would be copied and walked recursively on their way to
// a command; the page's bridge client refuses them with the same sentence.
const std::string ARGS_TOO_DEEP =
    "Invalid IPC message: arguments nested deeper than " + std::to_string(platform::json::max_depth) + " levels";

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

// A page's call waiting for its answer, which may come long after the call
// (a cloud take, a stop that waits for the microphone). It holds the reply
// and the script context the call came in, and lets them go on the main
// thread only, whichever thread drops it: WebKit's script engine is not
// thread-safe. The answer's value is released before the context, since a
// value must not outlive its context's last reference (after some idle
// seconds WebKit has let go of that context, and ours is the last). An
// answer for a page that has gone (reloaded or closed: its page token
// expired) is not built; WebKit settles the dropped reply itself.
class PageReply {
public:
    PageReply(JSCContext *context, WebKitScriptMessageReply *reply, std::weak_ptr<const PageToken> page)
        : context_(ref_object(context)), reply_(webkit_script_message_reply_ref(reply)), page_(std::move(page)) {}
    PageReply(const PageReply &) = delete;
    PageReply &operator=(const PageReply &) = delete;
    ~PageReply() { release(); }

    // Main thread only; answers once.
    void answer(const std::string &json) {
        if (!reply_) return;
        if (!page_.expired()) {
            // In a block of its own: the value goes before the context.
            const GObjectPtr<JSCValue> value(jsc_value_new_from_json(context_, json.c_str()));
            if (value) webkit_script_message_reply_return_value(reply_, value.get());
        }
        release();
    }

private:
    void release() {
        auto let_go = [context = std::exchange(context_, nullptr), reply = std::exchange(reply_, nullptr)] {
            if (reply) webkit_script_message_reply_unref(reply);
            if (context) g_object_unref(context);
        };
        if (is_main_thread())
            let_go();
        else
            // Dropped unrun once the main loop has ended for good: the
            // program is ending, and the two references go with it.
            post_to_main(std::move(let_go));
    }

    // Plain references, not owning holders: whichever thread drops the
    // reply, they are released by the main thread (see release).
    JSCContext *context_;
    WebKitScriptMessageReply *reply_;
    std::weak_ptr<const PageToken> page_;
};

// A property of a message object, or nothing.
GObjectPtr<JSCValue> property(JSCValue *object, const char *name) {
    if (!jsc_value_is_object(object)) return nullptr;
    return GObjectPtr<JSCValue>(jsc_value_object_get_property(object, name));
}

}  // namespace

std::string js_string(const Json &value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

gboolean Window::Hooks::on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                                   gpointer data) {
    auto *window = static_cast<Window *>(data);
    Shell *shell = window->shell_;
    Invocation call;
    call.window_label = window->label_;
    call.shell = shell;
    call.states = &shell->states_;

    bool too_deep = false;
    if (const auto command = property(value, "cmd"); command && jsc_value_is_string(command.get()))
        if (const OwnedText text(jsc_value_to_string(command.get())); text) call.command = text.get();
    if (const auto args = property(value, "args"); args && jsc_value_is_typed_array(args.get())) {
        gsize length = 0;
        const auto *bytes = static_cast<const std::uint8_t *>(jsc_value_typed_array_get_data(args.get(), &length));
        call.body = std::vector<std::uint8_t>(bytes, bytes + length);
    } else if (args && !jsc_value_is_undefined(args.get())) {
        const OwnedText json(jsc_value_to_json(args.get(), 0));
        auto parsed = json ? platform::json::parse_generic(json.get()) : std::expected<Json, std::string>(Json());
        too_deep = !parsed && parsed.error() == platform::json::recursion_limit_text;
        call.body = parsed ? std::move(*parsed) : Json();
    }

    auto pending = std::make_shared<PageReply>(jsc_value_get_context(value), reply, window->page_);
    call.reply = Reply([pending](const CommandResult &result) {
        Json answer = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
        auto deliver = [pending, text = js_string(answer)]() { pending->answer(text); };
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
    if (too_deep) {
        call.reply.send(std::unexpected(Json(ARGS_TOO_DEEP)));
        return TRUE;
    }
    shell->dispatch_from(std::move(call), uri && shell->is_local_page(uri));
    return TRUE;
}

gboolean Window::Hooks::on_channel(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                                   gpointer data) {
    auto *entry = static_cast<ChannelEntry *>(data);
    const OwnedText json(jsc_value_to_json(value, 0));
    const Json message = json ? Json::parse(json.get(), nullptr, false) : Json();
    (*entry->handler)(entry->window->label_, message);
    const GObjectPtr<JSCValue> nothing(jsc_value_new_null(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, nothing.get());
    return TRUE;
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
        // Read from the package databases, once: off the main thread.
        spawn([reply = call.reply] {
            const auto type = package_type();
            reply.send(type ? Json(*type) : Json(nullptr));
        });
    } else if (name == "plugin:shell|open") {
        const std::string url = args.contains("path") ? args.value("path", "") : args.value("url", "");
        auto opened = open_url(url);
        call.reply.send(opened ? CommandResult(Json()) : std::unexpected(Json(opened.error())));
    } else if (name == "plugin:resources|close") {
        const auto rid = arg<ResourceTable::Rid>(call, "rid");
        if (!rid)
            call.reply.send(std::unexpected(rid.error()));
        else if (!resources_.close(call.window_label, *rid))
            call.reply.send(std::unexpected(Json("resource id " + std::to_string(*rid) + " is invalid")));
        else
            done();
    } else {
        return false;
    }
    return true;
}

}  // namespace platform::shell
