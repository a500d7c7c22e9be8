// The span around the twelve asynchronous commands of recording, dictation
// and sign-in. It gives the command's task its stage and HTTP-outcome flag,
// measures the command as a performance transaction, turns a panic (an
// exception escaping the body) into the error text
// name + ": panicked: " + message, tells usage analytics how the command
// ended and routes a failure to the right report. The body's own result
// passes through unchanged.
//
//   co_return co_await observability::command_span("logout", auth::commands::logout(state));
#pragma once

#include "observability/command_stage.h"
#include "platform/crash/client.h"

#include <asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace observability {

namespace detail {

// What a span records, apart from running the body.
class SpanRecord {
public:
    explicit SpanRecord(std::string_view name);
    std::string on_panic(std::exception_ptr payload);
    void on_success();
    void on_error(const std::string &error);

private:
    std::chrono::nanoseconds elapsed() const;
    std::string_view name_;
    platform::crash::ActiveTransaction transaction_;
    std::chrono::steady_clock::time_point start_;
};

// True for the unwinding of a cancelled (abandoned) computation, which is no
// panic: an abandoned command records nothing.
bool is_cancellation(std::exception_ptr error);

}  // namespace detail

// Runs inside both task-local scopes; not called on its own.
template <class T>
asio::awaitable<std::expected<T, std::string>> command_span_inner(std::string_view name,
                                                                  asio::awaitable<std::expected<T, std::string>> body) {
    detail::SpanRecord record(name);
    std::exception_ptr panic;
    std::optional<std::expected<T, std::string>> outcome;
    try {
        outcome.emplace(co_await std::move(body));
    } catch (...) {
        panic = std::current_exception();
    }
    if (panic) {
        if (detail::is_cancellation(panic)) std::rethrow_exception(panic);
        co_return std::unexpected(record.on_panic(std::move(panic)));
    }
    if (outcome->has_value())
        record.on_success();
    else
        record.on_error(outcome->error());
    co_return std::move(*outcome);
}

// `name` is the command's registered name (a static text).
template <class T>
asio::awaitable<std::expected<T, std::string>> command_span(std::string_view name,
                                                            asio::awaitable<std::expected<T, std::string>> body) {
    co_return co_await HTTP_OUTCOME_CAPTURED_IN_COMMAND.scope(
        false, COMMAND_STAGE.scope(DEFAULT_STAGE, command_span_inner<T>(name, std::move(body))));
}

}  // namespace observability
