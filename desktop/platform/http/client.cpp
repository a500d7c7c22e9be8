/*
 * Turns each request into a libcurl easy handle driven by its own thread, and hands the reply to
 * coroutines through one shared Transfer. Client::send configures the handle and starts the
 * thread, which loops in run while the callbacks on_header and on_body fill in the head and the
 * chunk queue. Response::head and next_chunk wait on the same mutex-guarded state and take from
 * it. Errors travel the same way: the first one stored is the one the reader gets. A transfer ends
 * by finishing, by failing or by being aborted, and its thread must be joined before the Transfer
 * is destroyed.
 */
#include "platform/http/client.h"

#include "platform/runtime/combinators.h"
#include "platform/runtime/thread_group.h"
#include "platform/util/text.h"
#include "platform/util/time.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

namespace platform::http {

namespace detail {

// What one build of a client fixed: its options and the certificate
// authorities it trusts, read when it was built.
struct Profile {
    ClientOptions options;
    // Built once per client and handed to every connection: parsing the
    // system's bundle for each request would cost more than a loopback
    // upload of a whole take.
    X509_STORE *trusted = nullptr;

    // The client's connection pool: multi handles whose connection cache
    // holds a connection a finished request left open. A request takes one
    // (and so reuses its connection) or makes a new one, and gives it back
    // when it ended cleanly while fewer than `max_idle_connections` wait.
    mutable std::mutex idle_mutex;
    // Mutable, like its mutex, because clients hold the profile as const and still borrow and
    // return handles.
    mutable std::vector<CURLM *> idle;

    Profile() = default;
    Profile(const Profile &) = delete;
    Profile &operator=(const Profile &) = delete;
    // Runs once the last client copy and the last transfer have let go of the profile, so no
    // handle is on loan by then.
    ~Profile() {
        for (CURLM *multi : idle) curl_multi_cleanup(multi);
        if (trusted) X509_STORE_free(trusted);
    }

    // Takes the handle returned last, whose connection is the likeliest to be still open. The
    // result is null when libcurl cannot make a new one, which send checks.
    CURLM *take_multi() const {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                CURLM *multi = idle.back();
                idle.pop_back();
                return multi;
            }
        }
        return curl_multi_init();
    }

    // Takes over ownership of the handle: it is either pooled or destroyed. With a limit of 8, a
    // ninth waiting handle is cleaned up instead, after the lock is released, so closing a
    // connection does not hold up other requests.
    void give_back(CURLM *multi) const {
        {
            std::lock_guard lock(idle_mutex);
            if (idle.size() < options.max_idle_connections) {
                idle.push_back(multi);
                return;
            }
        }
        curl_multi_cleanup(multi);
    }
};

// The state one transfer thread shares with the reader. Everything below
// `waitable` is guarded by its mutex; `building` and `saw_location` belong
// to the transfer thread alone.
struct Transfer {
    // Keeps the trusted authorities alive while libcurl uses them.
    std::shared_ptr<const Profile> profile;
    runtime::detail::Waitable waitable;
    // Set once, when the final response's headers are complete; empty until then.
    std::optional<ResponseHead> head;
    std::deque<std::string> chunks;
    // The sum of the sizes of `chunks`. on_body adds to it and next_chunk subtracts, so both must
    // change under the same lock.
    std::size_t queued = 0;
    bool finished = false;
    std::optional<TransportError> error;
    // The stop request exists twice: `aborted` is read under the mutex, where on_body waits, and
    // `abort_flag` is read by run without taking the mutex. Whoever stops a transfer has to set
    // both.
    bool aborted = false;

    std::atomic<bool> abort_flag{false};
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    curl_slist *header_list = nullptr;
    curl_mime *mime = nullptr;
    // libcurl keeps only a pointer to these bytes, so the string must not change or move while the
    // easy handle may still send them.
    std::string body;  // raw request body, read by libcurl in place
    std::optional<runtime::MonotonicTime> deadline;
    std::optional<std::uint64_t> reply_limit;
    std::uint64_t received = 0;  // body bytes taken in, under the mutex
    // Not owned; the clock has to outlive the transfer.
    const runtime::MonotonicClock *clock = nullptr;
    std::chrono::milliseconds overall_timeout{0};
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool follow_redirects = true;
    // Collects the header lines of the response now arriving and starts afresh at each status
    // line; publish_head copies it to `head`.
    ResponseHead building;
    bool saw_location = false;
    bool reusable = false;  // ended cleanly: its connection may serve another request
    std::thread thread;

    // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
    // the header list and form, which the easy handle points to, are freed after it. The multi
    // handle returns to the pool here, so its connection becomes available only when the Response
    // has been closed, not when the last byte arrives.
    ~Transfer() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) {
            if (reusable && profile)
                profile->give_back(multi);
            else
                curl_multi_cleanup(multi);
        }
        if (header_list) curl_slist_free_all(header_list);
        if (mime) curl_mime_free(mime);
    }
};

}  // namespace detail

namespace {

using detail::Transfer;

// The transfer thread waits while this much body is unread, and merges
// small pieces into chunks of up to a mebibyte so the reader wakes seldom.
constexpr std::size_t QUEUE_LIMIT = 8u << 20;
constexpr std::size_t MERGE_LIMIT = 1u << 20;

using platform::util::ascii_iequals;
using platform::util::trim;

// Ends a transfer whose reply is longer than its limit, with the transfer's
// mutex held: nothing more is taken in, and the reader sees TooLarge after
// what it has not read yet.
void refuse_too_large_locked(Transfer &t) {
    // An earlier error stays, since the first cause is the one worth reporting.
    if (!t.error) {
        t.error = TransportError{TransportErrorKind::TooLarge,
                                 "the reply is larger than " + std::to_string(*t.reply_limit) + " bytes", {}};
        t.error->causes.push_back(t.error->text);
    }
    t.aborted = true;
    t.abort_flag.store(true);
    t.waitable.notify_all_locked();
}

// Runs on the transfer thread when the headers of the final response are complete. libcurl reports
// a length of -1 when the response states none, and `content_length` then stays empty.
void publish_head(Transfer &t) {
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.building.status = static_cast<int>(status);
    if (length >= 0) t.building.content_length = static_cast<std::uint64_t>(length);
    std::lock_guard lock(t.waitable.mutex);
    // Only the first head counts; a later blank line cannot replace what the reader may already
    // have taken.
    if (!t.head) t.head = t.building;
    t.waitable.notify_all_locked();
    // A reply that states a length beyond the limit is refused before any of it is read.
    if (t.reply_limit && t.building.content_length && *t.building.content_length > *t.reply_limit)
        refuse_too_large_locked(t);
}

// libcurl calls this with one complete header line at a time. Every path returns the full byte
// count, because any other value would make libcurl fail the transfer.
std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
    auto &t = *static_cast<Transfer *>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    // A status line opens a new response on the same transfer. After a followed 301, the lines of
    // the 200 must not mix with those of the 301, so the collected state is dropped.
    if (line.starts_with("HTTP/")) {
        t.building = {};
        t.saw_location = false;
        return bytes;
    }
    // The blank line ends a header block; what follows decides whether this block is the final
    // one.
    if (trim(line).empty()) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        // Interim replies and redirects curl follows are not the response.
        if (status / 100 == 1) return bytes;
        // A 3xx without a Location, such as 304, leads nowhere and is therefore published as the
        // final response.
        if (t.follow_redirects && status / 100 == 3 && t.saw_location) return bytes;
        publish_head(t);
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    std::string name(trim(line.substr(0, colon)));
    if (ascii_iequals(name, "location")) t.saw_location = true;
    t.building.headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
    return bytes;
}

// Queues one piece of body for the reader, or ends the transfer by returning 0, which libcurl
// takes as a write error because it differs from the size it offered.
std::size_t on_body(char *data, std::size_t size, std::size_t count, void *user) {
    auto &t = *static_cast<Transfer *>(user);
    const std::size_t bytes = size * count;
    std::unique_lock lock(t.waitable.mutex);
    // Blocks the transfer thread itself, so it stops reading the socket while the reader lags.
    // next_chunk wakes it when it makes room, close and expire when they abort. The test looks at
    // the size before adding, so the queue can pass the limit by one piece.
    t.waitable.cv.wait(lock, [&] { return t.aborted || t.queued < QUEUE_LIMIT; });
    if (t.aborted) return 0;  // ends the transfer with a write error
    // `received` never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and
    // 90 received, a piece of 10 still fits, while one of 11 is refused whole.
    if (t.reply_limit && bytes > *t.reply_limit - t.received) {
        refuse_too_large_locked(t);
        return 0;
    }
    t.received += bytes;
    // A last chunk just under the merge limit still takes a whole piece, so chunks can end up
    // somewhat larger than a mebibyte.
    if (!t.chunks.empty() && t.chunks.back().size() < MERGE_LIMIT)
        t.chunks.back().append(data, bytes);
    else
        t.chunks.emplace_back(data, bytes);
    t.queued += bytes;
    t.waitable.notify_all_locked();
    return bytes;
}

// Sorts libcurl's codes into the kinds callers act on. A connection lost while receiving
// (CURLE_RECV_ERROR) or a body cut short (CURLE_PARTIAL_FILE) has no case of its own and becomes
// Other.
TransportErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return TransportErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR: return TransportErrorKind::Connect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_SEND_ERROR:
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_READ_ERROR:
        case CURLE_TOO_MANY_REDIRECTS: return TransportErrorKind::Request;
        default: return TransportErrorKind::Other;
    }
}

// The error with its causes: libcurl's detail, then the class of failure.
TransportError transport_error(CURLcode code, const char *detail) {
    TransportError error;
    error.kind = kind_of(code);
    const std::string generic = curl_easy_strerror(code);
    // The detail is the transfer's error buffer, which stays empty when libcurl has nothing
    // specific to say; the generic text then serves alone and `causes` has one entry instead of
    // two.
    error.text = detail && detail[0] != '\0' ? std::string(detail) : generic;
    error.causes.push_back(error.text);
    if (generic != error.text) error.causes.push_back(generic);
    return error;
}

// The body of the transfer thread. It drives the handle until libcurl is done, a step fails or an
// abort is seen, then records the outcome exactly once under the mutex.
void run(Transfer &t) {
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        // Does whatever work is possible without waiting for the network; on_header and on_body
        // are called from inside it, on this thread.
        const CURLMcode step = curl_multi_perform(t.multi, &running);
        if (step != CURLM_OK) {
            // A failure of the multi handle has no CURLcode, so this one stands in and goes
            // through the same translation as the others.
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            // No running transfer says only that it ended; whether it succeeded is in the DONE
            // message.
            while (CURLMsg *message = curl_multi_info_read(t.multi, &left))
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            break;
        }
        // Checked after each step, so an abort set by a callback during that step is seen before
        // the thread goes to sleep.
        if (t.abort_flag.load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Sleeps until a socket is ready, curl_multi_wakeup is called or a second has passed.
        curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
    }

    std::lock_guard lock(t.waitable.mutex);
    // Only a transfer that succeeded and was not aborted gives its connection back for reuse. One
    // that completed just as it was aborted still counts as finished, but its multi handle is
    // discarded.
    if (result == CURLE_OK && !t.aborted) {
        if (!t.head) t.head = t.building;
        t.finished = true;
        t.reusable = true;
    } else if (result == CURLE_OK) {
        t.finished = true;
    } else if (!t.error) {
        // Reached only when no error is stored yet. A refusal or time-out has already stored its
        // own, and the write error or abort it provokes in libcurl must not replace it.
        t.error = transport_error(result, t.error_buffer);
    }
    t.waitable.notify_all_locked();
}

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto &[key, value] : headers)
        if (ascii_iequals(key, name)) return value;
    return std::nullopt;
}

Response::Response(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}

// The moved-from response is left without a transfer, so its destructor's close returns at once.
Response::Response(Response &&other) noexcept : transfer_(std::move(other.transfer_)) {}

Response &Response::operator=(Response &&other) noexcept {
    if (this != &other) {
        // The request held so far is abandoned and its thread joined before the new one is taken
        // over.
        close();
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

Response::~Response() { close(); }

// Wakes the thread wherever it may be waiting, in on_body on the condition variable or in
// curl_multi_poll, then joins it. Calling it again, or on a moved-from response, does nothing.
void Response::close() {
    if (!transfer_) return;
    {
        std::lock_guard lock(transfer_->waitable.mutex);
        transfer_->aborted = true;
        transfer_->waitable.notify_all_locked();
    }
    // Set before the wake-up, so the thread finds the flag when its poll returns instead of going
    // back to sleep.
    transfer_->abort_flag.store(true);
    if (transfer_->multi) curl_multi_wakeup(transfer_->multi);
    // The thread works through a raw pointer to the transfer, so it must have ended before the
    // reference is dropped. A transfer that never started has no thread to join.
    if (transfer_->thread.joinable()) transfer_->thread.join();
    transfer_.reset();
}

namespace {

// Ends a transfer that ran out of time: the reader sees a time-out from now
// on, and the transfer thread stops at its next step.
void expire(Transfer &t) {
    {
        std::lock_guard lock(t.waitable.mutex);
        // A transfer that has already ended keeps its outcome, even when the deadline passes at
        // the same moment.
        if (t.finished || t.error) return;
        t.error = TransportError{TransportErrorKind::Timeout,
                                 "operation timed out after " + std::to_string(t.overall_timeout.count()) +
                                     " milliseconds",
                                 {}};
        t.error->causes.push_back(t.error->text);
        t.aborted = true;
        t.waitable.notify_all_locked();
    }
    t.abort_flag.store(true);
    if (t.multi) curl_multi_wakeup(t.multi);
}

// Waits until `ready` holds (checked under the transfer's mutex) or the
// request's deadline passes, which expires the transfer.
template <class Ready>
asio::awaitable<void> wait_for(std::shared_ptr<Transfer> t, Ready ready) {
    // An error or the end of the transfer also ends the wait, since `ready` may then never come
    // true; the caller has to look at which of them happened.
    auto settled = [&] { return ready() || t->error.has_value() || t->finished; };
    for (;;) {
        {
            // The state is looked at before the deadline, so data already queued is delivered even
            // after time has run out. The lock's scope closes before any co_await, as a suspended
            // coroutine must not hold the mutex.
            std::lock_guard lock(t->waitable.mutex);
            if (settled()) co_return;
        }
        if (!t->deadline) {
            co_await runtime::detail::park_until(t, settled);
            continue;
        }
        // Worked out anew on each round from the fixed deadline, so repeated waits share one time
        // budget: with 10 seconds in all and 7 gone, the next wait gets 3.
        const auto left = *t->deadline - t->clock->now();
        if (left <= runtime::Duration::zero()) {
            expire(*t);
            co_return;
        }
        auto waited = co_await runtime::timeout(left, runtime::detail::park_until(t, settled), *t->clock);
        if (!waited) {
            expire(*t);
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<std::expected<ResponseHead, TransportError>> Response::head() {
    // A reference of its own keeps the shared state alive while the coroutine is suspended.
    auto t = transfer_;
    auto headed = [&] { return t->head.has_value(); };
    co_await wait_for(t, headed);
    std::lock_guard lock(t->waitable.mutex);
    // A head that arrived wins over a later error. A reply refused for its stated length thus
    // still shows its status here, and the error comes from next_chunk.
    if (t->head) co_return *t->head;
    if (t->error) co_return std::unexpected(*t->error);
    co_return t->building;  // finished without a header line: nothing better to say
}

asio::awaitable<std::expected<std::optional<std::string>, TransportError>> Response::next_chunk() {
    auto t = transfer_;
    auto queued = [&] { return !t->chunks.empty(); };
    co_await wait_for(t, queued);
    std::lock_guard lock(t->waitable.mutex);
    // Queued body goes first, then the error, then the end, so the reader gets everything that
    // arrived before a failure.
    if (!t->chunks.empty()) {
        std::string chunk = std::move(t->chunks.front());
        t->chunks.pop_front();
        t->queued -= chunk.size();
        t->waitable.notify_all_locked();  // room for the transfer thread
        co_return std::optional<std::string>(std::move(chunk));
    }
    if (t->error) co_return std::unexpected(*t->error);
    co_return std::optional<std::string>();
}

asio::awaitable<std::expected<std::string, TransportError>> Response::read_all() {
    std::string body;
    for (;;) {
        auto chunk = co_await next_chunk();
        // On an error the part collected so far is dropped; a caller who wants it reads with
        // next_chunk.
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) co_return body;
        body += **chunk;
    }
}

Request Request::get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

Request Request::post_json(std::string url, std::string json) {
    Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = RawBody{std::move(json), "application/json"};
    return request;
}

Request Request::post_form(std::string url, Form form) {
    Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = std::move(form);
    return request;
}

namespace {

// Process-wide state, read by Client::build and set through the functions in `testing`; the mutex
// guards every field.
struct Seams {
    std::mutex mutex;
    std::optional<std::filesystem::path> extra_ca;
    std::optional<std::string> build_failure;
    std::size_t build_attempts = 0;
};

Seams &seams() {
    static Seams instance;
    return instance;
}

// Asks a throwaway handle for the bundle path libcurl was set up with. The path is copied before
// the cleanup because libcurl owns the original; empty means there is none.
std::string default_roots_file() {
    CURL *probe = curl_easy_init();
    if (!probe) return {};
    char *path = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &path);
    std::string roots = path ? path : "";
    curl_easy_cleanup(probe);
    return roots;
}

// The authorities a client trusts: its own file, or the system's roots and
// the test authority when one is set.
std::expected<X509_STORE *, std::string> trusted_store(const ClientOptions &options,
                                                       const std::optional<std::filesystem::path> &extra) {
    // On success the caller owns the store; on failure it is freed here.
    X509_STORE *store = X509_STORE_new();
    if (!store) return std::unexpected(std::string("cannot set up the certificate store"));
    auto load = [&](const std::string &file) -> std::expected<void, std::string> {
        if (X509_STORE_load_file(store, file.c_str()) != 1) return std::unexpected("cannot read certificates from " + file);
        return {};
    };
    // Starts out as success, so a system without a roots file at that path is not an error and
    // yields a store without those roots.
    std::expected<void, std::string> loaded;
    if (options.ca_file) {
        loaded = load(options.ca_file->string());
    } else {
        const std::string roots = default_roots_file();
        if (!roots.empty() && std::filesystem::exists(roots)) loaded = load(roots);
        if (loaded && extra) loaded = load(extra->string());
    }
    if (!loaded) {
        X509_STORE_free(store);
        return std::unexpected(loaded.error());
    }
    return store;
}

// libcurl calls this for each TLS context it creates. The set1 call takes a reference of its own,
// so the context and the profile each release theirs independently.
CURLcode install_trusted(CURL *, void *ssl_ctx, void *user) {
    const auto &profile = *static_cast<const detail::Profile *>(user);
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX *>(ssl_ctx), profile.trusted);
    return CURLE_OK;
}

}  // namespace

std::expected<Client, std::string> Client::build(ClientOptions options) {
    std::optional<std::filesystem::path> extra;
    {
        auto &s = seams();
        std::lock_guard lock(s.mutex);
        // Counted before anything can fail, so failed builds are included.
        ++s.build_attempts;
        if (s.build_failure) return std::unexpected(*s.build_failure);
        // Copied out so that the certificate files are read without holding the lock.
        extra = s.extra_ca;
    }
    // Initialised once per process, even when several threads build clients together; a failure is
    // remembered and returned by every later build.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
    auto store = trusted_store(options, extra);
    if (!store) return std::unexpected(store.error());
    auto profile = std::make_shared<detail::Profile>();
    profile->options = std::move(options);
    profile->trusted = *store;
    return Client(std::move(profile));
}

const ClientOptions &Client::options() const { return profile_->options; }

void Client::close_idle_connections() const {
    std::vector<CURLM *> idle;
    {
        std::lock_guard lock(profile_->idle_mutex);
        // Empties the pool under the lock and closes the connections after it, so requests can use
        // the pool meanwhile.
        idle.swap(profile_->idle);
    }
    for (CURLM *multi : idle) curl_multi_cleanup(multi);
}

const runtime::MonotonicClock &Client::clock() const {
    return profile_->options.clock ? *profile_->options.clock : runtime::system_monotonic_clock();
}

Response Client::get(const std::string &url, const Headers &headers) const {
    Request request = Request::get(url);
    request.headers = headers;
    return send(std::move(request));
}

// Never fails directly: a transfer that could not start is returned as a Response whose reads give
// the error. All options are set before the thread starts, because a libcurl handle must not be
// used from two threads at once.
Response Client::send(Request request) const {
    const ClientOptions &options = profile_->options;
    auto t = std::make_shared<Transfer>();
    t->profile = profile_;
    t->follow_redirects = options.follow_redirects;
    t->clock = &clock();
    // A request's explicit zero replaces the client's time-out and means no deadline, while an
    // unset one falls back to the client's.
    t->overall_timeout = request.timeout.value_or(options.overall_timeout);
    t->reply_limit = request.reply_limit ? request.reply_limit : options.reply_limit;
    // Fixed here, so it also covers the time before the reader first waits.
    if (t->overall_timeout.count() > 0) t->deadline = t->clock->now() + t->overall_timeout;
    t->easy = curl_easy_init();
    t->multi = profile_->take_multi();
    if (!t->easy || !t->multi) {
        t->error = TransportError{TransportErrorKind::Other, "could not start an HTTP transfer", {}};
        return Response(std::move(t));
    }
    CURL *easy = t->easy;
    const std::string &url = request.url;
    const bool https = url.starts_with("https:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https request never follows a redirect down to plain http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    // An eleventh redirect fails with CURLE_TOO_MANY_REDIRECTS, which kind_of reports as Request.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its time-outs, which does not work reliably in a
    // program with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Dropping a request whose host name is still being looked up must not
    // wait for the lookup: libcurl would otherwise join its resolver thread
    // for as long as the system's resolver takes (many seconds without a
    // reachable name server), in whatever thread dropped the request, be it
    // a runtime worker or the program on its way out.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name; the option above only checks
    // its chain.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The client's own store replaces libcurl's loading of the bundle.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, install_trusted);
    // A raw pointer, kept valid by the transfer's own reference to the profile.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, profile_.get());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // In seconds, unlike the time-outs in milliseconds. libcurl applies it when it looks for a
    // connection to reuse.
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());

    // Appending copies the line, so temporary strings are fine here.
    auto add_header = [&](const std::string &line) { t->header_list = curl_slist_append(t->header_list, line.c_str()); };
    for (const auto &[name, value] : options.default_headers) add_header(name + ": " + value);
    // Added after the defaults without replacing them: a name present in both is sent twice.
    for (const auto &[name, value] : request.headers) add_header(name + ": " + value);
    if (request.bearer_token) add_header("Authorization: Bearer " + *request.bearer_token);

    if (auto *raw = std::get_if<RawBody>(&request.body)) {
        // Moved into the transfer before its address is taken, because libcurl does not copy
        // POSTFIELDS and `request` is gone once send returns.
        t->body = std::move(raw->bytes);
        add_header("Content-Type: " + raw->content_type);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
        // The explicit size lets the body contain zero bytes, which would otherwise end it early.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    } else if (auto *form = std::get_if<Form>(&request.body)) {
        t->mime = curl_mime_init(easy);
        for (const auto &part : *form) {
            curl_mimepart *field = curl_mime_addpart(t->mime);
            curl_mime_name(field, part.name.c_str());
            // The form functions copy their data, so the parts need not outlive this call.
            curl_mime_data(field, part.data.data(), part.data.size());
            if (part.file_name) curl_mime_filename(field, part.file_name->c_str());
            if (part.content_type) curl_mime_type(field, part.content_type->c_str());
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, t->mime);
    }
    if (request.method == "POST") {
        if (std::holds_alternative<std::monostate>(request.body)) {
            // Makes a POST without a body send an explicit length of zero.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }
    } else if (request.method != "GET") {
        // Changes only the method word; how the body is sent still follows from the options above.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // libcurl would otherwise hold back a larger body for a 100-continue.
    add_header("Expect:");
    // Set once the list is complete. libcurl keeps the pointer and does not copy the list, which
    // is why the transfer owns it.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
    curl_multi_add_handle(t->multi, easy);
    // The thread gets a raw pointer on purpose: with a shared one it could drop the last reference
    // itself and destroy its own std::thread while still joinable, which ends the program.
    t->thread = runtime::named_thread("http-transfer", [raw = t.get()] { run(*raw); });
    return Response(std::move(t));
}

std::string status_text(int status) {
    static constexpr std::pair<int, std::string_view> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto &[code, phrase] : phrases)
        if (code == status) return std::to_string(status) + " " + std::string(phrase);
    return std::to_string(status) + " <unknown status code>";
}

// `cap` must not be negative, as clamp needs its lower bound of 0 not to exceed it. With a cap of
// 60, "120" gives 60 and "+5" gives 5.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::seconds cap) {
    value = trim(value);
    // from_chars accepts no leading plus, so it is taken off first; the date is parsed from the
    // full value.
    const std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // The whole text must be digits. A partial match such as "12x", or a number too large for 64
    // bits, falls through to the date and, failing that, to none.
    if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size())
        return std::chrono::seconds(std::min<std::uint64_t>(seconds, static_cast<std::uint64_t>(cap.count())));
    if (const auto date = platform::util::parse_rfc2822_instant(value)) {
        // In whole seconds: a date far outside what a clock time holds still
        // compares, so a distant one waits the longest allowed, never none.
        const std::int64_t now =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        return std::chrono::seconds(std::clamp<std::int64_t>(date->seconds - now, 0, cap.count()));
    }
    return std::nullopt;
}

namespace testing {

void set_extra_ca(std::optional<std::filesystem::path> pem) {
    std::lock_guard lock(seams().mutex);
    seams().extra_ca = std::move(pem);
}

void set_build_failure(std::optional<std::string> text) {
    std::lock_guard lock(seams().mutex);
    seams().build_failure = std::move(text);
}

std::size_t build_attempts() {
    std::lock_guard lock(seams().mutex);
    return seams().build_attempts;
}

}  // namespace testing

}  // namespace platform::http
