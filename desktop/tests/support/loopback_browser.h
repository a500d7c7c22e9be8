// The browser's part of a sign-in: the account web site, once the user has
// signed in, sends the browser back to the loopback address that the
// program's sign-in URL names ("redirect_uri"), with a desktop code and the
// sign-in's state. Answers the head of the listener's reply, or what went
// wrong.
#pragma once

#include "platform/util/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace test_support {

// Sends `request` to the loopback port and answers everything the listener
// wrote before it closed (empty when nothing came within `limit`), or
// "<refused>" when nothing listens there.
inline std::string browse(std::uint16_t port, const std::string &request,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return "<refused>";
    }
    if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

inline std::string return_from_sign_in_page(const std::string &sign_in_url, const std::string &desktop_code) {
    auto parsed = platform::util::Url::parse(sign_in_url);
    if (!parsed) return "unparsable URL";
    std::string redirect, state;
    for (const auto &[key, value] : parsed->query_pairs()) {
        if (key == "redirect_uri") redirect = value;
        if (key == "state") state = value;
    }
    auto loopback = platform::util::Url::parse(redirect);
    if (!loopback || !loopback->port()) return "no loopback redirect";
    const std::uint16_t port = *loopback->port();
    const std::string request = "GET /callback?desktopCode=" + desktop_code + "&state=" + state +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    const std::string got = browse(port, request, std::chrono::seconds(20));
    if (got == "<refused>") return "refused";
    return got.substr(0, got.find("\r\n\r\n"));
}

}  // namespace test_support
