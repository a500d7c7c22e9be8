// The exchange with the cloud's sync endpoint: its address, the request, and
// the strict, bounded reading of the reply.
#include "commands/vocabulary_sync.h"

#include "application/http.h"
#include "platform/json/document.h"
#include "platform/util/url.h"

// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace commands::vocabulary_sync {

Result<std::string> sync_url(std::string_view origin) {
    auto url = platform::util::Url::parse(origin);
    if (!url) return std::unexpected(std::string(PRIVATE_ERROR));
    if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment())
        return std::unexpected(std::string(INVALID_ORIGIN));
    // request_page attaches a bearer token to this address, and plain http would carry it
    // unencrypted.
    if (url->scheme() != "https") return std::unexpected(std::string(HTTPS_REQUIRED));
    std::string path = url->path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    path += "/vocabulary/v2/sync";
    std::string out = "https://" + url->host().value_or("");
    if (url->port()) out += ":" + std::to_string(*url->port());
    return out + path;
}

std::string request_body(std::string_view cursor, const std::vector<SyncOperation> &operations) {
    // nlohmann::json keeps object members sorted by name, which is the order
    // the endpoint expects at every level, "data" included.
    nlohmann::json body = nlohmann::json::object();
    body["cursor"] = std::string(cursor);
    body["limit"] = CHANGES_LIMIT;
    body["operations"] = nlohmann::json::array();
    for (const auto &operation : operations) body["operations"].push_back(platform::json::to_value(operation));
    return body.dump();
}

// Accepts a reply only if it reports success and stays within what was asked: at most the
// CHANGES_LIMIT changes named in request_body, and no more results than operations sent. After
// sending 3 operations, 4 results are rejected while 2 pass.
Result<SyncPage> parse_response(std::string_view body, std::size_t operations_sent) {
    auto response = platform::json::from_text<SyncResponse>(body);
    if (!response) return std::unexpected(private_error(response.error()));
    if (!response->success || response->data.changes.size() > CHANGES_LIMIT ||
        response->data.results.size() > operations_sent)
        return std::unexpected(std::string(INVALID_RESPONSE));
    return std::move(response->data);
}

// Reads an unsigned decimal with at most one leading plus. Empty text, a lone "+", a minus sign or
// a space gives nullopt; leading zeros are accepted.
std::optional<std::uint64_t> parse_cursor(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap without notice. With
        // value 1844674407370955161, a digit of 5 gives exactly UINT64_MAX and passes, while 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Takes its arguments by value so that they live in the coroutine frame across each co_await;
// references could outlive what the caller passed.
asio::awaitable<Result<SyncPage>> request_page(std::string origin, std::string token, std::string cursor,
                                               std::vector<SyncOperation> operations) {
    auto client = application::http::client(application::http::API);
    if (!client) co_return std::unexpected(client.error());
    auto url = sync_url(origin);
    if (!url) co_return std::unexpected(url.error());

    auto request = platform::http::Request::post_json(std::move(*url), request_body(cursor, operations));
    request.bearer_token = std::move(token);
    request.reply_limit = RESPONSE_LIMIT;
    auto response = client->send(std::move(request));
    auto reading_head = response.head();
    auto head = co_await std::move(reading_head);
    if (!head) co_return std::unexpected(private_error(head.error()));
    // Must precede the general status check, which would otherwise report an expired sign-in as an
    // unavailable service.
    if (head->status == 401) co_return std::unexpected(std::string(SIGN_IN_AGAIN));
    if (head->status < 200 || head->status > 299)
        co_return std::unexpected("Dictionary sync is unavailable (HTTP " + std::to_string(head->status) +
                                  "). Local edits are preserved.");
    // Gives up before reading the body when the declared length is already too big. The header may
    // be absent, so the loop below still counts bytes.
    if (head->content_length && *head->content_length > RESPONSE_LIMIT)
        co_return std::unexpected(std::string(TOO_LARGE));

    std::string body;
    for (;;) {
        auto reading_chunk = response.next_chunk();
        auto chunk = co_await std::move(reading_chunk);
        if (!chunk && chunk.error().is_too_large()) co_return std::unexpected(std::string(TOO_LARGE));
        if (!chunk) co_return std::unexpected(private_error(chunk.error()));
        // A successful read holding no chunk marks the end of the body.
        if (!*chunk) break;
        // Checked before appending, so body never grows past RESPONSE_LIMIT.
        if (body.size() + (*chunk)->size() > RESPONSE_LIMIT) co_return std::unexpected(std::string(TOO_LARGE));
        body += **chunk;
    }
    co_return parse_response(body, operations.size());
}

}  // namespace commands::vocabulary_sync
