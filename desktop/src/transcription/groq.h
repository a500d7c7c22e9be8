// The cloud transcription engine: one take's WAV audio sent to the maker's
// "/transcription/audio" endpoint as a multipart form, and the reply turned
// into a transcript or into one sentence the user can act on.
//
// Nothing here retries a network failure. The only repeats are the two
// compatibility retries, each at most once per take: without
// "convertToTraditional" when the service refuses it, and without
// "provider" when the service refuses that; so at most three requests are
// sent for one take. An account change while the take is uploaded discards
// whatever the service answered. The bearer token goes only into the
// request's authorization header, which nothing logs.
#pragma once

#include "auth/account_session.h"
#include "platform/http/client.h"
#include "platform/runtime/clock.h"
#include "storage/config_state.h"
#include "transcription/latency.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcription::groq {

inline constexpr std::uint32_t SAMPLE_RATE = 16000;
// A WAV of exactly this size is still uploaded.
inline constexpr std::uint64_t WAV_LIMIT_BYTES = 25'165'824;
inline constexpr std::chrono::seconds UPLOAD_TIMEOUT{50};
inline constexpr std::uint32_t MAX_ATTEMPTS = 3;
inline constexpr std::string_view PROVIDER = "mai";
inline constexpr std::string_view RATE_LIMIT_TEXT = "Transcription rate limit reached. Please wait a moment and try again.";

inline constexpr std::string_view CLIENT_UNAVAILABLE = "Unable to initialize cloud transcription HTTP client";
inline constexpr std::string_view TIMED_OUT =
    "Cloud transcription timed out; please try again or switch to local transcription";
inline constexpr std::string_view UNREACHABLE =
    "Cloud transcription couldn't reach Tandrel. Check your internet connection and try again, or switch to local "
    "transcription in Settings.";
inline constexpr std::string_view UNREADABLE = "Cloud transcription response could not be read; please try again";
inline constexpr std::string_view INVALID_RESPONSE = "Invalid cloud transcription response; please try again";

// The kind of a refused upload (a status outside 200-299).
struct CloudRefusal {
    enum class Kind { Rejected, SignInRequired, Forbidden, PayloadTooLarge, Throttled, ProviderUnavailable, ServerError, Other };

    // 400, 401, 403, 413, 429, 503, other 5xx, anything else. The body does
    // not change the kind.
    static Kind classify(int status, const std::optional<nlohmann::json> &body = std::nullopt);
    // The variant's name, as log lines show it.
    static std::string_view name(Kind kind);
    // The sentence the upload fails with.
    static std::string_view message(Kind kind);
};

// True only for a 503 whose body's "detail", or else "message", is exactly
// the service's rate-limit text.
bool is_provider_rate_limit(int status, const std::optional<nlohmann::json> &body);

// Whether a validation refusal names `field` as one the service does not
// accept ("property <field> should not exist", or the validation code
// "VAL_INVALID_<FIELD>" under "VAL_VALIDATION_ERROR"). False without a body.
bool rejects_compatibility_field(const std::optional<nlohmann::json> &body, std::string_view field);

// Category "http", "Cloud transcription upload retry scheduled", with the
// data "attempt", "max_attempts", "reason" and, when given, "status".
void record_cloud_retry_breadcrumb(std::uint32_t attempt, std::optional<std::uint16_t> status, std::string_view reason);

// "Cloud transcription recording is too large (2.5 minutes). …"
std::string cloud_payload_too_large_message(float seconds);

// The Throttled message with the service's Retry-After in words ("Try again
// in 2 minutes."); without one (or with none left), the plain message.
std::string throttled_message(std::optional<std::chrono::seconds> retry_after);

// The engine's own client: no redirects, no application headers, 5 s to
// connect and no overall limit: upload_with_keywords holds the one limit.
std::expected<platform::http::Client, std::string> cloud_http_client();
// "Quillory/<version> (<shell>; Transcription)".
std::string cloud_user_agent();

// The reply of a successful upload. Other members are ignored; a member
// given twice, a missing "text" or a wrong type makes the reply invalid.
struct TranscriptionResponse {
    std::string text;
    std::optional<std::string> language;
    std::optional<std::uint64_t> duration_ms;
    bool operator==(const TranscriptionResponse &) const = default;
};

std::expected<TranscriptionResponse, std::string> read_transcription_response(std::string_view body);

// Sends the take (a whole WAV file) in at most three attempts, all within
// `timeout` on the client's clock.
asio::awaitable<std::expected<TranscriptionResponse, std::string>> upload_with_keywords(
    const platform::http::Client &client, std::string endpoint, std::string token, std::string audio,
    std::optional<std::string> language, std::optional<std::string> provider, std::string prompt,
    platform::runtime::Duration timeout, std::optional<latency::LatencyTrace> trace, std::vector<std::string> keywords);

// The cloud engine value that model selection puts in the engine slot;
// copies share its client.
struct GroqTranscriber {
    std::string endpoint;
    std::optional<std::string> language;
    std::optional<std::string> provider;
    std::shared_ptr<const std::expected<platform::http::Client, std::string>> client;
    std::shared_ptr<auth::SharedAuthService> auth;
    std::shared_ptr<storage::ConfigState> config;

    // The endpoint is the base followed by "/transcription/audio", the
    // provider "mai". Never fails: a client that cannot be built is kept as
    // its failure text and reported by every take.
    static GroqTranscriber create(const std::string &api_base_url, std::optional<std::string> language,
                                  std::shared_ptr<auth::SharedAuthService> auth,
                                  std::shared_ptr<storage::ConfigState> config);

    // One take: the session check, the token and the WAV (side by side), the
    // size limit, the upload, and the session checks after it.
    asio::awaitable<std::expected<TranscriptionResponse, std::string>> transcribe_timed_with_vocabulary(
        std::vector<float> samples, std::optional<latency::LatencyTrace> trace,
        std::optional<auth::AccountSession> take_session, std::vector<std::string> keywords) const;
};

// Seams for tests; the shipped program sets none of them.
namespace testing {
// Replaces the WAV encoder of the cloud transcriber; empty restores it.
using WavEncoder = std::function<std::expected<std::string, std::string>(std::span<const float>, std::uint32_t)>;
void set_wav_encoder(WavEncoder encoder);
}  // namespace testing

}  // namespace transcription::groq
