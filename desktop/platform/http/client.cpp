#include "platform/http/client.h"

#include "platform/util/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace platform::http {

namespace detail {

// The state one transfer thread shares with the reader. Everything below
// `waitable` is guarded by its mutex; `building` and `saw_location` belong
// to the transfer thread alone.
struct Transfer {
    runtime::detail::Waitable waitable;
    std::optional<ResponseHead> head;
    std::deque<std::string> chunks;
    std::size_t queued = 0;
    bool finished = false;
    std::optional<TransportError> error;
    bool aborted = false;

    std::atomic<bool> abort_flag{false};
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    curl_slist *header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool follow_redirects = true;
    ResponseHead building;
    bool saw_location = false;
    std::thread thread;

    ~Transfer() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (header_list) curl_slist_free_all(header_list);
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

void publish_head(Transfer &t) {
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.building.status = static_cast<int>(status);
    if (length >= 0) t.building.content_length = static_cast<std::uint64_t>(length);
    std::lock_guard lock(t.waitable.mutex);
    if (!t.head) t.head = t.building;
    t.waitable.notify_all_locked();
}

std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
    auto &t = *static_cast<Transfer *>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        t.building = {};
        t.saw_location = false;
        return bytes;
    }
    if (trim(line).empty()) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        // Interim replies and redirects curl follows are not the response.
        if (status / 100 == 1) return bytes;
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

std::size_t on_body(char *data, std::size_t size, std::size_t count, void *user) {
    auto &t = *static_cast<Transfer *>(user);
    const std::size_t bytes = size * count;
    std::unique_lock lock(t.waitable.mutex);
    t.waitable.cv.wait(lock, [&] { return t.aborted || t.queued < QUEUE_LIMIT; });
    if (t.aborted) return 0;  // ends the transfer with a write error
    if (!t.chunks.empty() && t.chunks.back().size() < MERGE_LIMIT)
        t.chunks.back().append(data, bytes);
    else
        t.chunks.emplace_back(data, bytes);
    t.queued += bytes;
    t.waitable.notify_all_locked();
    return bytes;
}

TransportErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_PROXY: return TransportErrorKind::Connect;
        case CURLE_COULDNT_RESOLVE_HOST: return TransportErrorKind::Dns;
        case CURLE_OPERATION_TIMEDOUT: return TransportErrorKind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE: return TransportErrorKind::Tls;
        default: return TransportErrorKind::Transport;
    }
}

void run(Transfer &t) {
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        const CURLMcode step = curl_multi_perform(t.multi, &running);
        if (step != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg *message = curl_multi_info_read(t.multi, &left))
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            break;
        }
        if (t.abort_flag.load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
    }

    std::lock_guard lock(t.waitable.mutex);
    if (result == CURLE_OK) {
        if (!t.head) t.head = t.building;
        t.finished = true;
    } else {
        std::string text = curl_easy_strerror(result);
        if (t.error_buffer[0] != '\0') text = t.error_buffer;
        t.error = TransportError{kind_of(result), std::move(text)};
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

Response::Response(Response &&other) noexcept : transfer_(std::move(other.transfer_)) {}

Response &Response::operator=(Response &&other) noexcept {
    if (this != &other) {
        close();
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

Response::~Response() { close(); }

void Response::close() {
    if (!transfer_) return;
    {
        std::lock_guard lock(transfer_->waitable.mutex);
        transfer_->aborted = true;
        transfer_->waitable.notify_all_locked();
    }
    transfer_->abort_flag.store(true);
    if (transfer_->multi) curl_multi_wakeup(transfer_->multi);
    if (transfer_->thread.joinable()) transfer_->thread.join();
    transfer_.reset();
}

asio::awaitable<std::expected<ResponseHead, TransportError>> Response::head() {
    auto t = transfer_;
    co_await runtime::detail::park_until(t, [&] { return t->head.has_value() || t->error || t->finished; });
    std::lock_guard lock(t->waitable.mutex);
    if (t->head) co_return *t->head;
    co_return std::unexpected(*t->error);
}

asio::awaitable<std::expected<std::optional<std::string>, TransportError>> Response::next_chunk() {
    auto t = transfer_;
    co_await runtime::detail::park_until(t, [&] { return !t->chunks.empty() || t->error || t->finished; });
    std::lock_guard lock(t->waitable.mutex);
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

std::expected<Client, std::string> Client::build(ClientOptions options) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
    return Client(std::make_shared<const ClientOptions>(std::move(options)));
}

Response Client::get(const std::string &url, const Headers &headers) const {
    auto t = std::make_shared<Transfer>();
    t->follow_redirects = options_->follow_redirects;
    t->easy = curl_easy_init();
    t->multi = curl_multi_init();
    if (!t->easy || !t->multi) {
        t->error = TransportError{TransportErrorKind::Transport, "could not start an HTTP transfer"};
        return Response(std::move(t));
    }
    CURL *easy = t->easy;
    const bool https = url.starts_with("https:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https request never follows a redirect down to plain http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_->follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_->ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options_->ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_->connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_->overall_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    for (const auto &[name, value] : options_->default_headers)
        t->header_list = curl_slist_append(t->header_list, (name + ": " + value).c_str());
    for (const auto &[name, value] : headers)
        t->header_list = curl_slist_append(t->header_list, (name + ": " + value).c_str());
    if (t->header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
    curl_multi_add_handle(t->multi, easy);
    t->thread = std::thread([raw = t.get()] { run(*raw); });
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

}  // namespace platform::http
