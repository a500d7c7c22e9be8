#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace platform::shell {

class Shell;

using Json = nlohmann::json;

// What a command answers: a JSON value, or an error that reaches the page
// unchanged (a JSON string for a sentence, an object for a record).
using CommandResult = std::expected<Json, Json>;

// The one answer to one call. Copies share the call; only the first send
// counts. Safe to use from any thread: the answer is delivered on the
// main thread.
class Reply {
public:
    using Sender = std::function<void(const CommandResult &)>;
    Reply() = default;
    explicit Reply(Sender sender);
    void send(const CommandResult &result) const;
    bool sent() const;

private:
    struct State {
        std::mutex mutex;
        Sender sender;
        bool done = false;
        // A call dropped without an answer still gets one, so the page's
        // promise never hangs.
        ~State();
    };
    std::shared_ptr<State> state_;
};

// Shared states that commands receive by type (the settings state, the
// audio capture, …); registered by the setup sequence.
class StateStore {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        states_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> find() const {
        std::lock_guard lock(mutex_);
        const auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::any> states_;
};

// One call of a named command from a page, as the shell hands it over.
struct Invocation {
    std::string command;
    std::variant<Json, std::vector<std::uint8_t>> body = Json::object();  // JSON arguments or raw bytes
    std::string window_label;  // the calling window
    Shell *shell = nullptr;
    const StateStore *states = nullptr;
    Reply reply;
};

// The answer to a call whose command ended without answering.
inline constexpr const char *NO_ANSWER = "The command ended without an answer";

// Texts of argument decoding failures; each begins
// "invalid args `KEY` for command `NAME`: ".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);
std::string missing_state(std::string_view command, std::string_view key);

namespace detail {
// The value under `key`, or none when the body has no such key; an error
// for a raw byte payload.
std::expected<const Json *, Json> lookup(const Invocation &call, std::string_view key);
std::string reader_message(const std::exception &error);
}  // namespace detail

// A required named argument read into T.
template <class T>
std::expected<T, Json> arg(const Invocation &call, std::string_view key) {
    auto found = detail::lookup(call, key);
    if (!found) return std::unexpected(found.error());
    if (!*found)
        return std::unexpected(Json(invalid_args(call.command, key,
                                                 "command " + call.command + " missing required key " + std::string(key))));
    try {
        return (*found)->template get<T>();
    } catch (const std::exception &e) {
        return std::unexpected(Json(invalid_args(call.command, key, detail::reader_message(e))));
    }
}

// An optional named argument: absent and null both mean none.
template <class T>
std::expected<std::optional<T>, Json> optional_arg(const Invocation &call, std::string_view key) {
    auto found = detail::lookup(call, key);
    if (!found) return std::unexpected(found.error());
    if (!*found || (*found)->is_null()) return std::optional<T>{};
    try {
        return std::optional<T>((*found)->template get<T>());
    } catch (const std::exception &e) {
        return std::unexpected(Json(invalid_args(call.command, key, detail::reader_message(e))));
    }
}

// A command's failure as the page receives it: its error text.
inline std::unexpected<Json> failure(std::string text) { return std::unexpected(Json(std::move(text))); }

// The answer of a command that has no value: null, or its error text.
inline CommandResult answer(const std::expected<void, std::string> &done) {
    if (!done) return std::unexpected(Json(done.error()));
    return Json(nullptr);
}

// A managed state registered under T; `key` names it in the error.
template <class T>
std::expected<std::shared_ptr<T>, Json> state(const Invocation &call, std::string_view key) {
    auto value = call.states ? call.states->template find<T>() : nullptr;
    if (!value) return std::unexpected(Json(missing_state(call.command, key)));
    return value;
}

}  // namespace platform::shell
