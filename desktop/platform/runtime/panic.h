// Panic containment. In this program a panic is a C++ exception escaping a
// command body or a task; it must never end the process. These helpers run a
// body, catch whatever escapes and turn it into the error value the caller
// needs, carrying the exception's message.
#pragma once

#include <asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace platform::runtime {

// The message a panic carries: what() of a std::exception, the text of a
// thrown string, and "non-string panic payload" for anything else.
std::string panic_message(std::exception_ptr error);

// Runs `body()`; if it throws, returns `on_panic(message)` instead. The
// result type is the body's, so `on_panic` yields the caller's own error
// value, for example std::unexpected(name + ": panicked: " + message).
template <class Body, class OnPanic>
auto contain_panic(Body &&body, OnPanic &&on_panic) -> std::invoke_result_t<Body> {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return std::forward<OnPanic>(on_panic)(panic_message(std::current_exception()));
    }
}

// The same around an asynchronous body. Cancellation of the body (asio's
// operation_aborted unwinding out of it) is not a panic and passes through,
// so a dropped command stays dropped.
template <class T, class OnPanic>
asio::awaitable<T> contain_panic_async(asio::awaitable<T> body, OnPanic on_panic);

// Runs `body()` and reports a panic as the error text of a std::expected.
template <class Body>
auto catch_panic(Body &&body) -> std::expected<std::invoke_result_t<Body>, std::string> {
    using R = std::invoke_result_t<Body>;
    try {
        if constexpr (std::is_void_v<R>) {
            std::forward<Body>(body)();
            return {};
        } else {
            return std::forward<Body>(body)();
        }
    } catch (...) {
        return std::unexpected(panic_message(std::current_exception()));
    }
}

namespace detail {
bool is_cancellation(std::exception_ptr error);
}

template <class T, class OnPanic>
asio::awaitable<T> contain_panic_async(asio::awaitable<T> body, OnPanic on_panic) {
    std::exception_ptr error;
    try {
        co_return co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    if (detail::is_cancellation(error)) std::rethrow_exception(error);
    co_return on_panic(panic_message(error));
}

}  // namespace platform::runtime
