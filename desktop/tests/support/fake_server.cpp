/*
 * Runs loopback servers for tests: one answers HTTP or HTTPS requests from handlers and scripted
 * replies and logs each request, the other accepts connections and never answers them. The
 * library's callbacks copy a request into a plain record and pass it to one shared routine, which
 * logs it, picks the reply and shapes the response. The log, handlers, scripts and the listening
 * and stopping flags share one mutex, and one condition variable wakes the waits for requests, for
 * startup and for delays. Handlers or scripts should be set before the client calls, since a
 * request matching neither gets a 404.
 */
#include "support/fake_server.h"

#include "support/claim.h"

#include "support/test_certificate.h"

#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace test_support {

namespace {

// The size check comes first because the three-iterator `std::equal` would read past the end of a
// shorter `b`. The casts matter because `std::tolower` is undefined for negative `char` values.
bool same_ignoring_case(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Repeated parts of one name all come back, in the order they arrived; a name that was not sent
// gives an empty vector.
std::vector<std::string> RecordedRequest::part_values(const std::string &name) const {
    std::vector<std::string> values;
    for (const auto &part : parts)
        if (part.name == name) values.push_back(part.content);
    return values;
}

std::vector<std::string> RecordedRequest::part_names() const {
    std::vector<std::string> names;
    for (const auto &part : parts) names.push_back(part.name);
    return names;
}

// The first match wins when a header is repeated. A header sent with an empty value gives an empty
// string, while nullopt means it was not sent.
std::optional<std::string> RecordedRequest::header(const std::string &name) const {
    for (const auto &[key, value] : headers) {
        if (same_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

FakeServer::FakeServer(bool https) : https_(https) {
    if (https) {
        const auto &cert = test_certificate();
        server_ = std::make_unique<httplib::SSLServer>(cert.certificate.c_str(), cert.private_key.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) throw std::runtime_error("fake server: TLS setup failed");
    auto handler = [this](const httplib::Request &req, httplib::Response &res) {
        RecordedRequest request{req.method, req.path, req.target, req.body, {}, {}, req.remote_port};
        for (const auto &[key, value] : req.headers) request.headers.emplace_back(key, value);
        serve(request, &res);
    };
    // A POST is read through the content reader, so a multipart form keeps
    // the order of its parts (the library's own map files them by name).
    auto raw_post = [this](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
        RecordedRequest request{req.method, req.path, req.target, {}, {}, {}, req.remote_port};
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData &part) {
                    // The library calls this once at the start of each part, before that part's
                    // data, so `parts.back()` in the next callback is the part being filled.
                    FormPart recorded{part.name, std::nullopt, std::nullopt, {}};
                    // An empty file name or content type stays nullopt.
                    if (!part.filename.empty()) recorded.file_name = part.filename;
                    if (!part.content_type.empty()) recorded.content_type = part.content_type;
                    request.parts.push_back(std::move(recorded));
                    return true;
                },
                [&](const char *data, std::size_t length) {
                    // One part's content may come in several pieces, so it is appended, not
                    // assigned. For a multipart form `body` stays empty and the data is found in
                    // `parts` alone.
                    request.parts.back().content.append(data, length);
                    return true;
                });
        } else {
            reader([&](const char *data, std::size_t length) {
                request.body.append(data, length);
                return true;
            });
        }
        for (const auto &[key, value] : req.headers) request.headers.emplace_back(key, value);
        serve(request, &res);
    };
    server_->Get(".*", handler);
    server_->Post(".*", raw_post);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);
    server_->set_keep_alive_max_count(100);
    // A reply goes out in several writes; with Nagle's algorithm each later
    // write waited for the client's delayed acknowledgement, some 40 ms a
    // request, which a burst of calls turned into minutes.
    server_->set_tcp_nodelay(true);
    // The library ignores a stop() that comes before its listening thread
    // has marked itself running, and that thread would then listen for
    // ever. It builds its task queue right after that mark, so the queue's
    // making says the listener is up, and the constructor waits for it.
    server_->new_task_queue = [this] {
        announce_listening();
        return new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
    };
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
    // bind_to_any_port already listens, so connections made before the thread
    // runs wait in the backlog.
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        announce_listening();  // a listener that gave up before its queue
    });
    std::unique_lock lock(mutex_);
    // The predicate reads the flag under the mutex, so an announcement made before this wait
    // begins is not lost.
    cv_.wait(lock, [&] { return listening_; });
}

// May run twice in one server's life, from the task queue's making and after the listener returns;
// the flag only ever turns true, so the second call changes nothing.
void FakeServer::announce_listening() {
    std::lock_guard lock(mutex_);
    listening_ = true;
    cv_.notify_all();
}

FakeServer::~FakeServer() { stop(); }

std::string FakeServer::base_url() const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::script(const std::string &method, const std::string &path, Reply reply) {
    std::lock_guard lock(mutex_);
    scripts_[{method, path}].push_back(std::move(reply));
}

// A later handler for the same method and path replaces the earlier one, and a handler takes
// precedence over replies scripted for that key.
void FakeServer::on(const std::string &method, const std::string &path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t FakeServer::request_count() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

// A request is logged before its reply is chosen, so true means that it arrived, not that it was
// answered.
bool FakeServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return log_.size() >= count; });
}

void FakeServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // Set and announced before the join, so that replies waiting in `pause` give up at once
        // instead of holding the join for their whole delay. The mutex is released first because
        // those threads need it to wake.
        stopping_ = true;
        cv_.notify_all();
    }
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// True when the whole delay passed, false when the server is stopping. A zero or negative delay
// returns true without looking at the flag.
bool FakeServer::pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return true;
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, delay, [&] { return stopping_; });
}

void FakeServer::serve(const RecordedRequest &request, void *response) {
    auto &res = *static_cast<httplib::Response *>(response);
    Reply reply;
    {
        std::unique_lock lock(mutex_);
        log_.push_back(request);
        cv_.notify_all();
        const std::pair key{request.method, request.path};
        if (auto handler = handlers_.find(key); handler != handlers_.end()) {
            // The handler is copied and called without the mutex, so it can call back into this
            // server, for instance `requests()`, without deadlock, and a slow one does not hold up
            // other requests.
            auto call = handler->second;
            lock.unlock();
            try {
                reply = call(request);
            } catch (const std::exception &e) {
                reply = Reply::json(std::string("fake handler threw: ") + e.what(), 500);
            }
        } else if (auto queue = scripts_.find(key); queue != scripts_.end() && !queue->second.empty()) {
            reply = queue->second.front();
            // The last reply stays in the queue and repeats: with A and B scripted, four requests
            // get A, B, B, B.
            if (queue->second.size() > 1) queue->second.pop_front();
        } else {
            reply = Reply::json(R"({"error":"no scripted reply"})", 404);
        }
    }
    if (!pause(reply.delay)) {
        res.status = 503;
        return;
    }
    res.status = reply.status;
    for (const auto &[name, value] : reply.headers) res.set_header(name, value);
    if (reply.drop) {
        // Promises one byte more than the body and then sends none, so the client sees the
        // transfer break off after the headers. A 5-byte body is announced as 6, and an empty one
        // as 1, so the length is never zero.
        res.set_content_provider(reply.body.size() + 1, reply.content_type,
                                 [](std::size_t, std::size_t, httplib::DataSink &) { return false; });
        return;
    }
    if (!reply.chunks.empty()) {
        // The provider runs after this function has returned and `reply` is gone, so it shares
        // ownership of its own copy of the chunks.
        auto chunks = std::make_shared<std::vector<std::string>>(reply.chunks);
        const auto gap = reply.chunk_delay;
        res.set_chunked_content_provider(reply.content_type, [this, chunks, gap](std::size_t, httplib::DataSink &sink) {
            for (std::size_t i = 0; i < chunks->size(); ++i) {
                // The gap falls between chunks, not before the first: three chunks 50 ms apart
                // take about 100 ms.
                if (i > 0 && !pause(gap)) return false;
                const auto &piece = (*chunks)[i];
                if (!sink.write(piece.data(), piece.size())) return false;
            }
            sink.done();
            return true;
        });
        return;
    }
    res.set_content(reply.body, reply.content_type);
}

int FakeServer::unused_port() {
    // Held bound (never listening) until the process ends: a port merely
    // found free and closed again can be taken by a server of another test
    // meanwhile, and a request meant to be refused then waits on it.
    static std::mutex lock;
    // A deque builds each port in place and never moves the others, which the type requires as it
    // can be neither copied nor moved. Each call claims another port.
    static std::deque<claim::RefusingPort> held;
    std::lock_guard guard(lock);
    return held.emplace_back().port();
}

SilentServer::SilentServer() {
    std::tie(listener_, port_) = claim::bind_loopback();
    if (::listen(listener_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(listener_);
        throw std::runtime_error("silent server: cannot listen on 127.0.0.1: " + reason);
    }
    thread_ = std::thread([this] { serve(); });
}

// The byte in the pipe wakes the thread out of `poll`. Only after the join are the descriptors
// closed, when nothing else adds to `accepted_` or polls them.
SilentServer::~SilentServer() {
    const char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
    for (const int fd : accepted_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string SilentServer::url(const std::string &scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

bool SilentServer::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return accepted_.size() >= count; });
}

void SilentServer::serve() {
    for (;;) {
        // The endless `poll` watches the pipe along with the listener, as otherwise a thread with
        // no incoming connection could not be told to end.
        pollfd ready[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so a stop wins over a connection that is still pending.
        if (ready[1].revents != 0) return;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::lock_guard lock(mutex_);
        // The connection is kept open but never read or written, so a client connects and then
        // waits for an answer until its own timeout or this object's end.
        accepted_.push_back(connection);
        cv_.notify_all();
    }
}

}  // namespace test_support
