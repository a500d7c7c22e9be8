/*
 * Turns two page commands into calls on the native crash client. The plug-in callback picks the
 * command, passes its arguments to the matching relay function and sends one reply. Each relay
 * function checks the JSON type, then parses, and hands over only what parsed, so a malformed
 * argument ends as error text and never reaches the client.
 */
#include "platform/crash_relay/relay.h"

#include "platform/crash/client.h"

#include <utility>

namespace platform::crash_relay {

using platform::shell::Json;

std::expected<void, std::string> relay_envelope(const Json &args) {
    const auto body = args.find("envelope");
    // A missing key and a value of the wrong type get the same answer.
    if (body == args.end() || !body->is_string())
        return std::unexpected(platform::shell::invalid_args("envelope", "envelope", "expected a string"));
    auto envelope = platform::crash::parse_envelope(body->get_ref<const std::string &>());
    if (!envelope) return std::unexpected("invalid envelope: " + envelope.error());
    platform::crash::capture_envelope(std::move(*envelope));
    return {};
}

std::expected<void, std::string> relay_breadcrumb(const Json &args) {
    const auto value = args.find("breadcrumb");
    if (value == args.end() || !value->is_object())
        return std::unexpected(platform::shell::invalid_args("breadcrumb", "breadcrumb", "expected an object"));
    auto breadcrumb = platform::crash::breadcrumb_from_json(*value);
    if (!breadcrumb) return std::unexpected("invalid breadcrumb: " + breadcrumb.error());
    platform::crash::add_breadcrumb(std::move(*breadcrumb));
    return {};
}

void install(platform::shell::Shell &shell) {
    shell.add_plugin(std::string(PLUGIN_NAME), [](platform::shell::Invocation &call, const Json &args) {
        // Keeps what follows the first bar, so "crash-relay|envelope" gives "envelope". Without a
        // bar, find returns npos, adding 1 wraps to 0, and the whole text is the command.
        const std::string_view command = std::string_view(call.command).substr(call.command.find('|') + 1);
        std::expected<void, std::string> done;
        if (command == "envelope")
            done = relay_envelope(args);
        else if (command == "breadcrumb")
            done = relay_breadcrumb(args);
        else
            done = std::unexpected("Command " + call.command + " not found");
        // Success carries no data, so an empty Json is sent; a failure sends its text as a Json
        // string.
        if (done)
            call.reply.send(Json());
        else
            call.reply.send(std::unexpected(Json(done.error())));
    });
}

}  // namespace platform::crash_relay
