// A real HTTP or HTTPS server on 127.0.0.1 standing in for a cloud service.
// Replies are scripted per method and path (a queue: each request takes the
// next reply, the last one repeats) or computed by a handler; every request
// is logged. Replies can be delayed, streamed in chunks or cut off, so client
// time-outs and broken connections can be shown against a real socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace test_support {

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Waited (in real time, cut short by stop()) before anything is sent.
    std::chrono::milliseconds delay{0};
    // Sent with chunked transfer encoding, one piece after another, with
    // `chunk_delay` between pieces; `body` is then ignored.
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_delay{0};
    // Sends the status line and headers announcing `body`, then closes the
    // connection without the body.
    bool drop = false;

    static Reply json(std::string body, int status = 200) {
        Reply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    }
};

// One part of a multipart form, as the client sent it.
struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent: path and query
    std::string body;    // empty for a multipart form: see `parts`
    std::vector<std::pair<std::string, std::string>> headers;
    // The parts of a "multipart/form-data" body, in the order sent.
    std::vector<FormPart> parts;
    int remote_port = -1;  // the client's end of the connection

    // First value of a header, matched without regard to case.
    std::optional<std::string> header(const std::string &name) const;
    // The content of every part named `name`, in order.
    std::vector<std::string> part_values(const std::string &name) const;
    std::vector<std::string> part_names() const;
};


class FakeServer {
public:
    using Handler = std::function<Reply(const RecordedRequest &)>;

    // Listens on 127.0.0.1 at a free port; `https` serves the shared test
    // certificate (test_certificate()).
    explicit FakeServer(bool https = false);
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string base_url() const;

    // Appends replies for `method` and `path` (exact path, no query).
    void script(const std::string &method, const std::string &path, Reply reply);
    // Answers `method` and `path` with `handler` (wins over scripted replies).
    void on(const std::string &method, const std::string &path, Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until `count` requests have arrived (the reply may still be going).
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Stops listening and ends pending delays; idempotent.
    void stop();

    // A loopback port with nothing listening, for connection-refused cases:
    // held for the life of the process, so no other server can take it.
    static int unused_port();

private:
    void serve(const RecordedRequest &request, void *response);
    void announce_listening();
    bool pause(std::chrono::milliseconds delay);

    bool https_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripts_;
    std::map<std::pair<std::string, std::string>, Handler> handlers_;
    std::vector<RecordedRequest> log_;
    bool listening_ = false;  // the listening thread has marked itself running
    bool stopping_ = false;
};

// A service that hangs: on 127.0.0.1 at a free port, it accepts every
// connection and never sends a byte (no TLS handshake, no HTTP answer), so
// a client waits until its own time-out or until it gives up.
class SilentServer {
public:
    SilentServer();
    // Closes every connection it accepted.
    ~SilentServer();
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" (or another scheme).
    std::string url(const std::string &scheme = "https") const;
    // Waits until `count` connections have been accepted.
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    void serve();
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // written to end serve()
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<int> accepted_;
};

}  // namespace test_support
