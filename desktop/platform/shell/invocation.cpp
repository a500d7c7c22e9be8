#include "platform/shell/invocation.h"

namespace platform::shell {

Reply::Reply(Sender sender) : state_(std::make_shared<State>()) { state_->sender = std::move(sender); }

Reply::State::~State() {
    if (!done && sender) sender(std::unexpected(Json(NO_ANSWER)));
}

void Reply::send(const CommandResult &result) const {
    if (!state_) return;
    Sender sender;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->done) return;
        state_->done = true;
        sender = std::move(state_->sender);
    }
    if (sender) sender(result);
}

bool Reply::sent() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::string missing_state(std::string_view command, std::string_view key) {
    return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
           "`: it is registered by the setup sequence";
}

namespace detail {

std::expected<const Json *, Json> lookup(const Invocation &call, std::string_view key) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(call.body))
        return std::unexpected(Json(invalid_args(call.command, key,
                                                 "command " + call.command + " expected a value for key " +
                                                     std::string(key) + " but the IPC call used a bytes payload")));
    const Json &body = std::get<Json>(call.body);
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

std::string reader_message(const std::exception &error) {
    // nlohmann prefixes "[json.exception.type_error.302] "; the page needs only the sentence.
    std::string text = error.what();
    if (text.starts_with("[json.exception.")) {
        const size_t end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

}  // namespace detail
}  // namespace platform::shell
