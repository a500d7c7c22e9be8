/*
 * Lets one process own a Unix socket in a folder and passes later launches to it as one JSON
 * message. SingleInstance::claim prepares the folder and tries forward first; only when nobody
 * listens does it bind the socket itself and start the Listener's thread. That thread reads one
 * client at a time, checks it and calls the handler. A message ends where its sender closes the
 * sending half of the connection, so both sides read until end of stream.
 */
#include "platform/desktop/single_instance.h"

#include "platform/runtime/thread_group.h"
#include "platform/util/xdg.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform::desktop {
namespace {

constexpr const char *SOCKET_NAME = "single-instance.sock";
// A launch message is a handful of arguments; anything larger is refused.
constexpr size_t MAX_MESSAGE = 1 << 20;

std::string system_error(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// mkdir comes first and an existing folder is accepted, so two launches starting together both get
// past it.
std::expected<void, std::string> prepare_folder(const std::filesystem::path &folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error("mkdir"));
    struct stat info {};
    // lstat looks at a symbolic link itself, so a link to a folder is refused by the S_ISDIR check
    // below.
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(system_error("stat"));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(folder.string() + " is not a folder");
    if (info.st_uid != ::getuid()) return std::unexpected(folder.string() + " belongs to another user");
    // Any bit for group or others counts: 0755 & 0077 is 0055, so such a folder is narrowed to
    // 0700 rather than refused.
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(system_error("chmod"));
    return {};
}

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size must leave room for the closing zero: with the 108 bytes Linux has in sun_path, 107
    // characters fit and 108 are refused.
    if (path.string().size() >= sizeof(address.sun_path)) return std::unexpected("socket path too long: " + path.string());
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the process. A send may take only part of the data, hence the loop.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The timeout starts anew for each wait, so it limits how long the peer may stay silent, not the
// whole transfer. An empty string means the peer closed without sending; a timeout, an error or an
// oversized message gives nullopt.
std::optional<std::string> read_all(int fd, int timeout_ms) {
    std::string data;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        data.append(buffer, static_cast<size_t>(n));
        if (data.size() > MAX_MESSAGE) return std::nullopt;
    }
}

// A text as JSON: a string when it is UTF-8, else the array of its bytes,
// so nothing of a name in another encoding is lost on the way.
nlohmann::json text_value(const std::string &text) {
    nlohmann::json value = text;
    // dump throws type_error on invalid UTF-8; building the value alone does not check it.
    try {
        (void)value.dump();
        return value;
    } catch (const nlohmann::json::type_error &) {
        nlohmann::json bytes = nlohmann::json::array();
        // Going through unsigned char keeps bytes above 127 positive: "é" in Latin-1 becomes
        // [233], which text_of turns back into the same byte.
        for (const unsigned char byte : text) bytes.push_back(byte);
        return bytes;
    }
}

std::optional<std::string> text_of(const nlohmann::json &value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_array()) return std::nullopt;
    std::string text;
    for (const auto &byte : value) {
        if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return std::nullopt;
        text.push_back(static_cast<char>(byte.get<std::uint64_t>()));
    }
    return text;
}

// nobody_listens is the one outcome that lets claim go on to bind; not_taken stops it, so that a
// busy instance does not get a rival.
enum class Handover { taken, nobody_listens, not_taken };
struct Forwarded {
    Handover outcome = Handover::not_taken;
    std::string why;  // not_taken only
};

// Hands the launch to a running instance. Only a refused connection (or no
// socket at all) means nobody listens; a peer that accepted and then did
// not answer "ok" is a running instance all the same.
Forwarded forward(const sockaddr_un &address, const std::string &message, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Nothing to ask with: claiming goes on and its own socket reports why.
    if (fd < 0) return {Handover::nobody_listens, {}};
    // A stopped instance's full backlog must not hold the connect (or the
    // send) for ever either.
    const timeval bound{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    Forwarded result;
    // The message's size is looked at only after connecting: with nobody listening, a launch with
    // overlong arguments can still become the primary.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT)
            result = {Handover::nobody_listens, {}};
        else
            result = {Handover::not_taken, system_error("connect")};
    } else if (message.size() > MAX_MESSAGE) {
        // The running instance would refuse it: said here, not sent.
        result = {Handover::not_taken, "the launch's arguments are too long to hand over (more than 1 MiB)"};
    } else if (write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0) {
        // The shutdown above is what ends read_all on the other side; without it the listener
        // would wait for more until its timeout.
        const auto answer = read_all(fd, static_cast<int>(limit.count()));
        if (answer && *answer == "ok")
            result = {Handover::taken, {}};
        else
            result = {Handover::not_taken,
                      "it did not take the launch within " + std::to_string(limit.count()) + " ms"};
    } else {
        result = {Handover::not_taken, "it closed the connection before taking the launch"};
    }
    ::close(fd);
    return result;
}

}  // namespace

// State shared by the owner and its thread. The owner fills it in before the thread starts and
// closes the descriptors after the thread has ended; a byte in wake asks the thread to stop.
struct SingleInstance::Listener {
    int fd = -1;
    int wake[2] = {-1, -1};
    std::filesystem::path path;
    Handler handler;
    std::thread thread;

    // Each refusal returns without an answer and loop then closes the connection, which forward
    // sees as an empty reply and reports as not_taken.
    void serve_one(int client) {
        ucred peer{};
        socklen_t length = sizeof peer;
        // Only the same user may hand this instance a launch.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return;
        const auto text = read_all(client, 5000);
        if (!text) return;
        const auto message = nlohmann::json::parse(*text, nullptr, false);
        if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) return;
        SecondLaunch launch;
        for (const auto &arg : message["args"])
            if (auto decoded = text_of(arg)) launch.args.push_back(std::move(*decoded));
        if (message.contains("cwd"))
            if (auto cwd = text_of(message["cwd"])) launch.cwd = std::move(*cwd);
        // Answered before the handler runs, so a slow handler does not use up the sender's time
        // limit. The next client waits until the handler returns.
        write_all(client, "ok");
        handler(std::move(launch));
    }

    void loop() {
        for (;;) {
            pollfd waits[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (waits[1].revents) return;
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            serve_one(client);
            ::close(client);
        }
    }
};

// The /tmp name can be foreseen, so another user could have made that folder first;
// prepare_folder's owner check refuses it then.
std::filesystem::path SingleInstance::default_folder(const std::string &app_id) {
    if (auto runtime = platform::util::xdg::runtime_dir()) return *runtime / app_id;
    return std::filesystem::path("/tmp") / (app_id + "-" + std::to_string(::getuid()));
}

std::expected<SingleInstance::Claim, std::string> SingleInstance::claim(const std::filesystem::path &folder,
                                                                        const SecondLaunch &self, Handler handler,
                                                                        std::chrono::milliseconds answer_limit) {
    if (auto prepared = prepare_folder(folder); !prepared) return std::unexpected(prepared.error());
    const auto path = folder / SOCKET_NAME;
    // A socket address holds 107 bytes; a deeper folder is reached through
    // a descriptor of it instead.
    const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) return std::unexpected(system_error("open"));
    struct FolderGuard {
        int fd;
        ~FolderGuard() { ::close(fd); }
    } guard{folder_fd};
    auto address = address_of(path);
    // Gives a short path such as /proc/self/fd/7/single-instance.sock. The guard keeps the
    // descriptor open until claim returns, because both connect and bind go through it.
    if (!address) address = address_of("/proc/self/fd/" + std::to_string(folder_fd) + "/" + SOCKET_NAME);
    if (!address) return std::unexpected(address.error());
    nlohmann::json args = nlohmann::json::array();
    for (const auto &arg : self.args) args.push_back(text_value(arg));
    const std::string message = nlohmann::json{{"args", args}, {"cwd", text_value(self.cwd)}}.dump();
    // Two tries: a launch that loses the race to bind finds the winner.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto forwarded = forward(*address, message, answer_limit);
        if (forwarded.outcome == Handover::taken) return Claim{};
        if (forwarded.outcome == Handover::not_taken) return Claim{nullptr, std::move(forwarded.why)};
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(system_error("socket"));
        // Nobody listens: a socket file left behind by a crash is stale.
        ::unlink(path.c_str());
        // bind creates the socket file and fails with EADDRINUSE when one exists, which is why the
        // old one is removed first. If another launch bound in between, the next try connects to
        // it.
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&*address), sizeof *address) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EADDRINUSE) continue;
            errno = error;
            return std::unexpected(system_error("bind"));
        }
        ::chmod(path.c_str(), 0600);
        if (::listen(fd, 8) != 0) {
            ::close(fd);
            return std::unexpected(system_error("listen"));
        }
        auto instance = std::unique_ptr<SingleInstance>(new SingleInstance());
        auto listener = std::make_unique<Listener>();
        listener->fd = fd;
        // The real path, not the /proc one, as that stops working once the folder's descriptor is
        // closed.
        listener->path = path;
        listener->handler = std::move(handler);
        if (::pipe2(listener->wake, O_CLOEXEC) != 0) {
            ::close(fd);
            return std::unexpected(system_error("pipe"));
        }
        // The thread keeps a plain pointer; moving the unique_ptr afterwards does not move the
        // Listener itself.
        listener->thread = runtime::named_thread("single-instance", [l = listener.get()]() { l->loop(); });
        instance->listener_ = std::move(listener);
        return Claim{std::move(instance)};
    }
    return std::unexpected("could not reach or replace the running instance's socket");
}

// The thread polls these descriptors, so they are closed only after the join. This must not run on
// the listener's own thread, for instance from the handler, since a thread cannot join itself.
SingleInstance::~SingleInstance() {
    if (!listener_) return;
    (void)!::write(listener_->wake[1], "x", 1);
    if (listener_->thread.joinable()) listener_->thread.join();
    ::unlink(listener_->path.c_str());
    ::close(listener_->fd);
    ::close(listener_->wake[0]);
    ::close(listener_->wake[1]);
}

}  // namespace platform::desktop
