// What a test takes of the machine, taken so that nothing else has it while
// the test runs: a folder, a loopback port that refuses connections, an X
// display that no server holds. No name or number is assumed free: each
// claim is made atomically by the file system or the kernel, so tests that
// start at the same moment (ctest -j, a second build tree, a developer's own
// X server or services) never share one.
//
// The X servers the tests start claim their displays the same way, by
// letting the server bind the first free one itself: Xvfb with -displayfd
// (x11::Desk, tools/testing/with-xvfb) and sway's XWayland through its lock
// file and sockets (wayland/sway.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace test_support::claim {

// A new empty folder under `parent` (made if missing) whose name is `label`
// and a suffix nobody else got.
inline std::filesystem::path folder(const std::filesystem::path &parent, const std::string &label) {
    std::filesystem::create_directories(parent);
    std::string name = (parent / (label + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("cannot make a folder under " + parent.string() + ": " + std::strerror(errno));
    return name;
}

// The same in /tmp, for folders that hold sockets, whose paths must stay
// short.
inline std::filesystem::path short_folder(const std::string &label) { return folder("/tmp", "quillory-" + label); }

// A TCP socket bound to a port of 127.0.0.1 the kernel picked, and that
// port; throws when none can be had.
inline std::pair<int, int> bind_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot claim a loopback port: " + reason);
    }
    return {fd, ntohs(address.sin_port)};
}

// A port on 127.0.0.1 held for the life of the object: bound, never
// listening, so a connection to it is refused at once and no other program
// can take the port meanwhile.
class RefusingPort {
public:
    RefusingPort() { std::tie(fd_, port_) = bind_loopback(); }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" (or another scheme), without a trailing slash.
    std::string url(const std::string &scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// An X display name (":N") with no server behind it, held for the life of
// the object: its abstract socket, where a server would listen first, is
// bound here and never listens, so a client is refused and no server can
// start on it meanwhile.
class AbsentDisplay {
public:
    AbsentDisplay() {
        for (int number = 0; number < 1000; ++number) {
            if (anything_listens_at_path(number)) continue;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            const auto [address, length] = abstract_address(number);
            if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0) {
                fd_ = fd;
                name_ = ":" + std::to_string(number);
                return;
            }
            ::close(fd);
        }
        throw std::runtime_error("cannot claim an X display number");
    }
    ~AbsentDisplay() { ::close(fd_); }
    AbsentDisplay(const AbsentDisplay &) = delete;
    AbsentDisplay &operator=(const AbsentDisplay &) = delete;

    const std::string &name() const { return name_; }

private:
    static std::pair<sockaddr_un, socklen_t> abstract_address(int number) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())};
    }
    // A server that listens on the file system socket alone.
    static bool anything_listens_at_path(int number) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(address.sun_path, path.data(), path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
        return answered;
    }

    int fd_ = -1;
    std::string name_;
};

}  // namespace test_support::claim
