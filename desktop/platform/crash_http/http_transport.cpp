/*
 * Posts serialized envelopes over HTTPS from a queue served by one worker thread. A sender only
 * appends under mutex_ and wakes the worker, which takes one body out, releases the lock for the
 * network call, then updates the state that flush waits on. Response headers can move
 * limited_until_, which makes both sender and worker drop envelopes. Stopping is final: once
 * stopping_ is set, nothing more is queued and the worker ends.
 */
#include "platform/crash_http/http_transport.h"

#include "platform/runtime/thread_group.h"
#include "platform/util/text.h"
#include "platform/util/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform::crash_http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view CLIENT_NAME = "quillory-crash/1.0";

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && platform::util::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Reads the digits at the start and ignores what follows, so "60:error;transaction:org" gives 60.
// Text that starts with no digit, such as an HTTP date, gives nothing, and so does a number too
// large for 64 bits.
std::optional<std::uint64_t> leading_seconds(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// Header lines of one response that bear on rate limiting.
struct ResponseHeaders {
    std::optional<std::uint64_t> retry_after;
    std::optional<std::uint64_t> rate_limit;
};

// The header line is not null-terminated, so its length comes from size and count. Returning any
// other length would make libcurl fail the transfer.
std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
    auto *headers = static_cast<ResponseHeaders *>(user);
    const std::string_view line(data, size * count);
    if (iequals_prefix(line, "retry-after:"))
        headers->retry_after = leading_seconds(platform::util::trim(line.substr(12)));
    else if (iequals_prefix(line, "x-sentry-rate-limits:"))
        headers->rate_limit = leading_seconds(platform::util::trim(line.substr(21)));  // "60:error;transaction:org, …"
    return size * count;
}

// Without a write callback libcurl would print the response body to standard output.
std::size_t discard_body(char *, std::size_t size, std::size_t count, void *) { return size * count; }

// Used when no HTTPS DSN is configured: nothing is sent anywhere.
class NullTransport final : public crash::Transport {
public:
    void send_envelope(crash::Envelope) override {}
    bool flush(std::chrono::milliseconds) override { return true; }
    bool shutdown(std::chrono::milliseconds) override { return true; }
};

class HttpTransport final : public crash::Transport {
public:
    HttpTransport(std::string endpoint, std::string auth, HttpTransportSettings settings)
        : endpoint_(std::move(endpoint)), auth_(std::move(auth)), settings_(std::move(settings)) {
        static std::once_flag curl_ready;
        // Global set-up has to run once, before the worker makes its handle, however many
        // transports are built.
        std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        worker_ = runtime::named_thread("crash-send", [this] { run(); });
    }

    ~HttpTransport() override { stop_worker(); }

    void send_envelope(crash::Envelope envelope) override {
        {
            std::lock_guard lock(mutex_);
            // At the default limit of 30, a 31st waiting envelope is dropped; the one being posted
            // has already left the queue and is not counted.
            if (stopping_ || Clock::now() < limited_until_ || queue_.size() >= settings_.queue_limit) return;
            queue_.push_back(envelope.serialize());
        }
        wake_.notify_all();
    }

    bool flush(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        // An empty queue alone is not enough, because the worker removes a body before posting it;
        // sending_ covers that gap.
        return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
    }

    // Ends with the worker gone: shutdown is the last step of an exit, and
    // TLS state that a still-running worker frees would race the library's
    // own clean-up in the exit handlers that follow.
    bool shutdown(std::chrono::milliseconds timeout) override {
        // The result is taken before stop_worker, which empties the queue and would make unsent
        // envelopes look delivered.
        const bool drained = flush(timeout);
        stop_worker();
        return drained;
    }

private:
    // A post still in flight is abandoned rather than waited for, so this
    // takes about a second at most whatever the server does.
    void stop_worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        abandon_ = true;
        wake_.notify_all();
        // Once joined, the thread is no longer joinable, so the destructor can run this again
        // after shutdown. A thread cannot join itself, so that case is skipped.
        if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    }

    // A nonzero return makes libcurl break off the transfer, which ends curl_easy_perform early
    // and lets the worker reach its stopping_ check. It reads abandon_ without the lock, hence the
    // atomic.
    static int on_progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<HttpTransport *>(self)->abandon_ ? 1 : 0;
    }

    void run() {
        CURL *curl = curl_easy_init();
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) break;
            std::string body = std::move(queue_.front());
            queue_.pop_front();
            sending_ = true;
            // post locks mutex_ itself to record a rate limit, so keeping the lock here would
            // deadlock; it would also hold up senders for the whole request.
            lock.unlock();
            post(curl, body);
            lock.lock();
            sending_ = false;
            // Bodies queued before the limit was learned would otherwise still be posted during
            // it. Clearing them before the notification also lets a waiting flush finish.
            if (Clock::now() < limited_until_) queue_.clear();
            idle_.notify_all();
        }
        idle_.notify_all();
        lock.unlock();
        if (curl) curl_easy_cleanup(curl);
    }

    void post(CURL *curl, const std::string &body) {
        if (!curl) return;
        // Forgets the previous post's options, including pointers to its header list and response,
        // but keeps live connections for reuse.
        curl_easy_reset(curl);
        curl_slist *headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
        headers = curl_slist_append(headers, ("X-Sentry-Auth: " + auth_).c_str());
        ResponseHeaders response;
        curl_easy_setopt(curl, CURLOPT_URL, endpoint_.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (settings_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file->c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(CLIENT_NAME).c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        // libcurl reads the body in place rather than copying it, so the string must outlive the
        // transfer; the explicit size lets it contain null bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
        // Progress calls are off by default, and without them abandon_ would go unnoticed during a
        // post.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        const CURLcode result = curl_easy_perform(curl);
        long status = 0;
        // A failed transfer leaves status at 0, so it is not taken for a 429. The body is not
        // tried again either way.
        if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);

        // A rate-limit header counts whatever the status and wins over Retry-After, which is used
        // only for a 429. A 429 with neither value readable waits the default 60 seconds.
        std::optional<std::uint64_t> wait = response.rate_limit;
        if (status == 429 && !wait) wait = response.retry_after.value_or(settings_.default_retry_after.count());
        if (wait) {
            std::lock_guard lock(mutex_);
            limited_until_ = std::max(limited_until_, Clock::now() + std::chrono::seconds(*wait));
        }
    }

    const std::string endpoint_;
    const std::string auth_;
    const HttpTransportSettings settings_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    bool sending_ = false;
    bool stopping_ = false;
    std::atomic<bool> abandon_{false};
    Clock::time_point limited_until_{};
    std::thread worker_;
};

}  // namespace

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
    auto url = platform::util::Url::parse(text);
    if (!url || !url->host()) return std::unexpected(std::string("the DSN is not an absolute URL"));
    if (url->scheme() != "https") return std::unexpected(std::string("the DSN does not use https"));
    if (url->username().empty()) return std::unexpected(std::string("the DSN names no public key"));
    const std::string &path = url->path();
    // The project id is what follows the last slash: "/prefix/42" is cut at index 7 into "/prefix"
    // and "42", and "/42" into an empty path and "42". A trailing slash leaves no id and is
    // refused.
    const std::size_t cut = path.rfind('/');
    if (cut == std::string::npos || cut + 1 >= path.size())
        return std::unexpected(std::string("the DSN names no project"));
    Dsn dsn;
    dsn.public_key = url->username();
    dsn.origin = url->origin();
    dsn.path = path.substr(0, cut);
    dsn.project_id = path.substr(cut + 1);
    return dsn;
}

std::string envelope_endpoint(const Dsn &dsn) {
    return dsn.origin + dsn.path + "/api/" + dsn.project_id + "/envelope/";
}

std::string auth_header(const Dsn &dsn, std::string_view client_name) {
    return "Sentry sentry_version=7, sentry_client=" + std::string(client_name) + ", sentry_key=" + dsn.public_key;
}

std::shared_ptr<crash::Transport> make_http_transport(const crash::Options &options, HttpTransportSettings settings) {
    if (!options.dsn) return std::make_shared<NullTransport>();
    auto dsn = parse_dsn(*options.dsn);
    if (!dsn) return std::make_shared<NullTransport>();
    return std::make_shared<HttpTransport>(envelope_endpoint(*dsn), auth_header(*dsn, CLIENT_NAME),
                                           std::move(settings));
}

}  // namespace platform::crash_http
