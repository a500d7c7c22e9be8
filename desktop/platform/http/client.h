// The program's HTTP client over libcurl. A Client is a profile (time-outs,
// default headers, the certificate authority to trust); each request runs on
// a transfer thread of its own and is read from a task: first the response
// head, then the body chunk by chunk as it arrives. The body is never held
// whole: the transfer thread waits while the reader is behind, so a slow
// reader bounds the memory a large download uses.
//
// Every wait of the reader is an ordinary cancellable wait of the task
// runtime, so `timeout` and `race` of platform/runtime apply to it; dropping
// a Response aborts its transfer and joins its thread.
#pragma once

#include "platform/runtime/detail/wait_list.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{30000};
    // The whole request, body included; zero means none.
    std::chrono::milliseconds overall_timeout{0};
    Headers default_headers;
    // A certificate authority file to trust instead of the system's (tests).
    std::optional<std::filesystem::path> ca_file;
    bool follow_redirects = true;
};

// Why a request got no (complete) reply.
enum class TransportErrorKind { Connect, Timeout, Tls, Dns, Transport };

struct TransportError {
    TransportErrorKind kind = TransportErrorKind::Transport;
    std::string text;
};

struct ResponseHead {
    int status = 0;
    Headers headers;  // of the final response, names as the server sent them
    // The exact body length the response states, when it states one.
    std::optional<std::uint64_t> content_length;

    // The first value of a header, its name matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

namespace detail {
struct Transfer;
}

// One request in flight.
class Response {
public:
    explicit Response(std::shared_ptr<detail::Transfer> transfer);
    ~Response();
    Response(Response &&) noexcept;
    Response &operator=(Response &&) noexcept;
    Response(const Response &) = delete;
    Response &operator=(const Response &) = delete;

    // Waits for the status line and headers of the final response.
    asio::awaitable<std::expected<ResponseHead, TransportError>> head();
    // The next piece of the body; an empty optional at its end. A broken
    // connection, or a body cut short of its stated length, is an error.
    asio::awaitable<std::expected<std::optional<std::string>, TransportError>> next_chunk();

private:
    void close();
    std::shared_ptr<detail::Transfer> transfer_;
};

class Client {
public:
    // Fails only when libcurl cannot be set up.
    static std::expected<Client, std::string> build(ClientOptions options);

    // Starts a GET at once. Only http and https are spoken, redirects
    // included.
    Response get(const std::string &url, const Headers &headers = {}) const;

    const ClientOptions &options() const { return *options_; }

private:
    explicit Client(std::shared_ptr<const ClientOptions> options) : options_(std::move(options)) {}
    std::shared_ptr<const ClientOptions> options_;
};

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

}  // namespace platform::http
