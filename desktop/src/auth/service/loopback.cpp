#include "auth/service/loopback.h"

#include "auth/callback_url.h"
#include "platform/util/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace auth::service::loopback {

namespace {

constexpr std::string_view HEADER_END = "\r\n\r\n";
constexpr std::string_view SIGNED_IN_HEADING = "You're signed in. Return to Quillory.";
constexpr std::string_view FAILED_HEADING = "Sign-in did not complete. Return to Quillory to retry.";

std::string system_error(int code) { return std::strerror(code); }

bool set_non_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

bool cancelled(const CallbackFlow &flow) { return (flow.cancel && flow.cancel->load()) || flow.stop.stop_requested(); }

void pause() { std::this_thread::sleep_for(IDLE_PAUSE); }

// C0 controls but (optionally) tab, DEL and the C1 controls; the text is
// valid UTF-8, so a C1 control is 0xC2 followed by 0x80 to 0x9F.
bool has_control(std::string_view text, bool allow_tab) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\t' && allow_tab) continue;
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) {
            parts.push_back(text);
            return parts;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
}

// The whole request, or none when it is late, too large, cut short or
// followed by anything.
std::optional<std::string> read_request(int fd, const CallbackFlow &flow) {
    if (!set_non_blocking(fd)) return std::nullopt;
    const auto limit = std::min(flow.deadline, Clock::now() + CONNECTION_LIMIT);
    std::string received;
    char buffer[MAX_READ_BYTES];
    for (;;) {
        const auto now = Clock::now();
        if (cancelled(flow) || now >= flow.deadline || now >= limit || received.size() >= MAX_REQUEST_BYTES)
            return std::nullopt;
        const std::size_t room = std::min(MAX_READ_BYTES, MAX_REQUEST_BYTES - received.size());
        const ssize_t got = ::recv(fd, buffer, room, 0);
        if (got < 0) {
            const int error = errno;
            if (would_block(error)) {
                pause();
                continue;
            }
            if (error == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return std::nullopt;
        received.append(buffer, static_cast<std::size_t>(got));
        if (received.size() < 4) continue;
        const std::size_t end = received.find(HEADER_END);
        if (end == std::string::npos) continue;
        if (end + HEADER_END.size() != received.size()) return std::nullopt;
        if (!platform::util::is_valid_utf8(received)) return std::nullopt;
        return received;
    }
}

}  // namespace

bool CallbackFlow::is_live() const { return !cancelled(*this) && Clock::now() < deadline; }

Socket &Socket::operator=(Socket &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Socket, std::string> bind_listener() {
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected(system_error(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener.fd(), SOMAXCONN) != 0)
        return std::unexpected(system_error(errno));
    return listener;
}

std::expected<std::uint16_t, std::string> local_port(const Socket &listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(listener.fd(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return std::unexpected(system_error(errno));
    return ntohs(address.sin_port);
}

std::optional<AuthCallbackParams> validate_request(std::string_view request, const CallbackFlow &flow) {
    if (!request.ends_with(HEADER_END)) return std::nullopt;
    request.remove_suffix(HEADER_END.size());
    const auto lines = split(request, "\r\n");

    const auto parts = split(lines.front(), " ");
    if (parts.size() != 3 || parts[0] != "GET" || parts[2] != "HTTP/1.1") return std::nullopt;
    const std::string_view target = parts[1];
    if (target.size() < 10 || !target.starts_with("/callback?") || has_control(target, false)) return std::nullopt;

    if (lines.size() - 1 > MAX_HEADER_LINES) return std::nullopt;
    std::optional<std::string> host;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.starts_with(' ') || line.starts_with('\t')) return std::nullopt;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        if (!is_header_name(name) || has_control(value, true)) return std::nullopt;
        if (platform::util::ascii_iequals(name, "transfer-encoding")) return std::nullopt;
        if (platform::util::ascii_iequals(name, "content-length")) {
            if (platform::util::trim(value) != "0") return std::nullopt;
        } else if (platform::util::ascii_iequals(name, "host")) {
            if (host) return std::nullopt;
            host = std::string(platform::util::trim(value));
        }
    }
    const std::string port = std::to_string(flow.port);
    if (!host || !(platform::util::ascii_iequals(*host, "127.0.0.1:" + port) ||
                   platform::util::ascii_iequals(*host, "localhost:" + port)))
        return std::nullopt;

    auto params = commands::parse_auth_callback_url("quillory://auth" + std::string(target));
    if (!params || params->state != flow.expected_state) return std::nullopt;
    if (params->code && (!params->oauth_state || params->oauth_state->empty() ||
                         params->redirect_uri != flow.oauth_redirect_uri))
        return std::nullopt;
    return params;
}

std::optional<Accepted> accept_callback(const Socket &listener, const CallbackFlow &flow) {
    if (!set_non_blocking(listener.fd())) return std::nullopt;
    if (cancelled(flow)) return std::nullopt;
    while (Clock::now() < flow.deadline) {
        Socket connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            const int error = errno;
            if (would_block(error)) {
                pause();
            } else if (error != EINTR) {
                return std::nullopt;
            }
        } else {
            auto request = read_request(connection.fd(), flow);
            auto params = request ? validate_request(*request, flow) : std::nullopt;
            if (params && flow.is_live()) return Accepted{std::move(*params), std::move(connection)};
            if (flow.is_live()) write_response(connection, CallbackOutcome::Rejected, false, flow);
        }
        if (cancelled(flow)) return std::nullopt;
    }
    return std::nullopt;
}

std::string response_text(CallbackOutcome outcome, bool dev, const CallbackFlow &flow) {
    if (outcome == CallbackOutcome::Rejected) dev = false;
    const std::string scheme = dev ? "quillory-dev" : "quillory";
    std::optional<std::string> location;
    if (outcome != CallbackOutcome::Rejected)
        location = flow.done_url + (outcome == CallbackOutcome::SignedIn ? "?status=ok" : "?status=failed") +
                   (dev ? "&dev=1" : "");
    std::string cont;
    if (location) {
        std::string escaped;
        for (const char c : *location) {
            switch (c) {
                case '&': escaped += "&amp;"; break;
                case '<': escaped += "&lt;"; break;
                case '>': escaped += "&gt;"; break;
                case '"': escaped += "&quot;"; break;
                default: escaped += c;
            }
        }
        cont = "<p><a href=\"" + escaped + "\">Continue</a></p>";
    }
    const std::string_view heading = outcome == CallbackOutcome::SignedIn ? SIGNED_IN_HEADING : FAILED_HEADING;
    const std::string page =
        "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width\"><title>Quillory sign-in</title></head><body><main><h1>" +
        std::string(heading) + "</h1>" + cont + "<p><a href=\"" + scheme +
        "://focus\">Open Quillory</a></p></main></body></html>";

    std::string response = "HTTP/1.1 ";
    response += outcome == CallbackOutcome::Rejected ? "400 Bad Request" : "303 See Other";
    response += "\r\n";
    if (location) response += "Location: " + *location + "\r\n";
    response += "Content-Type: text/html; charset=utf-8\r\n";
    response += "Content-Length: " + std::to_string(page.size()) + "\r\n";
    response += "Cache-Control: no-store\r\n";
    response += "Referrer-Policy: no-referrer\r\n";
    response += "Content-Security-Policy: default-src 'none'; base-uri 'none'; frame-ancestors 'none'\r\n";
    response += "X-Content-Type-Options: nosniff\r\n";
    response += "Connection: close\r\n\r\n";
    response += page;
    return response;
}

void write_response(const Socket &connection, CallbackOutcome outcome, bool dev, const CallbackFlow &flow) {
    const std::string bytes = response_text(outcome, dev, flow);
    if (!set_non_blocking(connection.fd())) return;
    const auto limit = std::min(flow.deadline, Clock::now() + CONNECTION_LIMIT);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (Clock::now() >= limit) return;
        // A browser that already left must not end the program with SIGPIPE.
        const ssize_t put = ::send(connection.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put < 0) {
            const int error = errno;
            if (would_block(error)) {
                pause();
                continue;
            }
            if (error == EINTR) continue;
            return;
        }
        if (put == 0) return;
        sent += static_cast<std::size_t>(put);
    }
}

}  // namespace auth::service::loopback
