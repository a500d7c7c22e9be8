#include "transcription/groq.h"

#include "application/http.h"
#include "auth/service.h"
#include "observability/http.h"
#include "observability/reports.h"
#include "platform/crash/client.h"
#include "platform/json/record.h"
#include "platform/log/log.h"
#include "platform/runtime/combinators.h"
#include "platform/runtime/runtime.h"
#include "platform/unicode/text.h"
#include "platform/util/text.h"
#include "transcription/hints.h"
#include "transcription/wav.h"

#include <cmath>
#include <cstdio>
#include <mutex>

// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


namespace transcription::groq {

inline auto json_schema(platform::json::Tag<TranscriptionResponse>) {
    using namespace platform::json;
    using R = TranscriptionResponse;
    return record<R>("TranscriptionResponse", field("text", &R::text), nullable("language", &R::language),
                     nullable("duration_ms", &R::duration_ms));
}

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::transcription::groq";
// Waits past a day are said as a day's worth of hours at most.
constexpr std::chrono::seconds RETRY_AFTER_CAP{86'400};

using Json = nlohmann::json;
using latency::LatencyTrace;
using latency::StageTimer;

std::optional<StageTimer> open_stage(const std::optional<LatencyTrace> &trace, const char *name) {
    if (!trace) return std::nullopt;
    return trace->stage(name);
}

std::uint64_t whole_ms(platform::runtime::Duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// What an attempt's transport failure is called in its outcome record.
std::string_view failure_name(const platform::http::TransportError &error) {
    if (error.is_timeout()) return "timeout";
    if (error.is_connect()) return "connection";
    if (error.is_request()) return "request";
    return "transport";
}

const std::string *string_member(const std::optional<Json> &body, const char *name) {
    if (!body || !body->is_object()) return nullptr;
    const auto found = body->find(name);
    if (found == body->end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string *>();
}

// The body's "code", else its "error"; "n/a" when neither is a string.
std::string refusal_code(const std::optional<Json> &body) {
    if (!body || !body->is_object()) return "n/a";
    const char *member = body->contains("code") ? "code" : "error";
    const std::string *code = string_member(body, member);
    return code ? *code : "n/a";
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

struct FormInputs {
    const std::string &audio;
    const std::optional<std::string> &language;
    const std::optional<std::string> &provider;
    const std::string &prompt;
    const std::vector<std::string> &keywords;
    bool wants_traditional;
    bool traditional_rejected;
    bool provider_rejected;
};

platform::http::Form build_form(const FormInputs &in) {
    platform::http::Form form;
    form.push_back({"audio", in.audio, "audio.wav", "audio/wav"});
    if (in.wants_traditional) {
        form.push_back({"language", "zh", std::nullopt, std::nullopt});
        if (!in.traditional_rejected) form.push_back({"convertToTraditional", "true", std::nullopt, std::nullopt});
    } else if (in.language) {
        form.push_back({"language", *in.language, std::nullopt, std::nullopt});
    }
    if (!in.prompt.empty()) form.push_back({"prompt", in.prompt, std::nullopt, std::nullopt});
    const auto hints = hints::bounded_hints(in.keywords, 100, 7000);
    if (!hints.empty()) form.push_back({"keywords", Json(hints).dump(), std::nullopt, std::nullopt});
    if (in.provider && !in.provider->empty() && !in.provider_rejected)
        form.push_back({"provider", *in.provider, std::nullopt, std::nullopt});
    return form;
}

void record_outcome(std::string_view endpoint, std::optional<int> status, std::uint64_t ms,
                    std::optional<std::string_view> kind) {
    std::optional<std::uint16_t> code;
    if (status) code = static_cast<std::uint16_t>(*status);
    observability::record_http_outcome_with_kind("POST", endpoint, code, ms, kind);
}

// The attempts, without the overall time-out.
asio::awaitable<std::expected<TranscriptionResponse, std::string>> exchange(
    const platform::http::Client &client, const std::string &endpoint, const std::string &token,
    const std::string &audio, const std::optional<std::string> &language, const std::optional<std::string> &provider,
    const std::string &prompt, const std::optional<LatencyTrace> &trace, const std::vector<std::string> &keywords) {
    const auto &clock = client.clock();
    const bool wants_traditional = language && platform::util::ascii_iequals(*language, "zh-hant");
    bool traditional_rejected = false;
    bool provider_rejected = false;
    const bool has_provider = provider && !provider->empty();

    for (std::uint32_t attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        if (trace) trace->count_attempt();
        platform::http::Form form;
        {
            auto stage = open_stage(trace, "multipart_prepare");
            form = build_form({audio, language, provider, prompt, keywords, wants_traditional, traditional_rejected,
                               provider_rejected});
        }
        auto headers_stage = open_stage(trace, "http_headers");
        const auto started = clock.now();
        auto request = platform::http::Request::post_form(endpoint, std::move(form));
        request.bearer_token = token;
        if (trace) request.headers.emplace_back("X-Quillory-Trace-Id", trace->id());
        auto response = client.send(std::move(request));

        auto head = co_await response.head();
        if (!head) {
            record_outcome(endpoint, std::nullopt, whole_ms(clock.now() - started),
                           observability::classify_transport_error(failure_name(head.error())));
            co_return std::unexpected(std::string(UNREACHABLE));
        }
        headers_stage.reset();
        const int status = head->status;
        std::optional<StageTimer> body_stage;
        if (trace) {
            trace->response(status, head->headers);
            body_stage.emplace(trace->stage("http_body"));
        }

        auto body = co_await response.read_all();
        if (!body) {
            record_outcome(endpoint, status, whole_ms(clock.now() - started),
                           observability::classify_transport_error(failure_name(body.error())));
            co_return std::unexpected(std::string(UNREADABLE));
        }
        body_stage.reset();
        std::optional<Json> value;
        if (auto parsed = Json::parse(*body, nullptr, false); !parsed.is_discarded()) value = std::move(parsed);

        if (status == 400 && attempt < MAX_ATTEMPTS) {
            const char *reason = nullptr;
            if (wants_traditional && !traditional_rejected && rejects_compatibility_field(value, "convertToTraditional")) {
                traditional_rejected = true;
                reason = "zh_hant_traditional_unsupported";
                platform::log::info(TARGET,
                                    "Cloud API rejected convertToTraditional (HTTP 400); retrying as Simplified Chinese (zh)");
            } else if (has_provider && !provider_rejected && rejects_compatibility_field(value, "provider")) {
                provider_rejected = true;
                reason = "provider_field_unsupported";
                platform::log::info(TARGET, "Cloud API rejected provider field (HTTP 400); retrying with server default provider");
            }
            if (reason) {
                observability::http_breadcrumb("POST", endpoint, static_cast<std::uint16_t>(status),
                                               whole_ms(clock.now() - started));
                record_cloud_retry_breadcrumb(attempt, static_cast<std::uint16_t>(status), reason);
                continue;
            }
        }

        const bool rate_limited = is_provider_rate_limit(status, value);
        const std::uint64_t elapsed = whole_ms(clock.now() - started);
        platform::crash::with_scope(
            [&](platform::crash::Scope &scope) {
                if (rate_limited) scope.set_tag("diagnostic.code", "network.rate_limited");
            },
            [&] { record_outcome(endpoint, status, elapsed, std::nullopt); });

        if (status < 200 || status > 299) {
            const auto refusal = CloudRefusal::classify(status, value);
            platform::log::info(TARGET, "Cloud transcription HTTP {} (code={}, refusal={})",
                                platform::http::status_text(status), refusal_code(value), CloudRefusal::name(refusal));
            if (refusal == CloudRefusal::Kind::Throttled) {
                const auto header = head->header("Retry-After");
                co_return std::unexpected(throttled_message(
                    header ? platform::http::parse_retry_after(*header, RETRY_AFTER_CAP) : std::nullopt));
            }
            co_return std::unexpected(std::string(CloudRefusal::message(refusal)));
        }
        auto reply = read_transcription_response(*body);
        if (!reply) co_return std::unexpected(std::string(INVALID_RESPONSE));
        platform::log::debug(TARGET, "Cloud transcription complete: {} chars (lang: {}, {}ms)",
                             platform::unicode::scalar_count(reply->text),
                             reply->language ? "Some(\"" + *reply->language + "\")" : std::string("None"),
                             reply->duration_ms.value_or(0));
        co_return std::move(*reply);
    }
    // Every attempt returns or falls back, and the last one cannot fall back.
    co_return std::unexpected(std::string(CloudRefusal::message(CloudRefusal::Kind::Other)));
}

// In an optional: the branches of a join need a default value.
asio::awaitable<std::optional<std::expected<auth::RequestSession, std::string>>> obtain_token(
    std::shared_ptr<auth::SharedAuthService> auth, std::optional<LatencyTrace> trace) {
    auto stage = open_stage(trace, "cloud_auth");
    auto session = co_await auth->service().account_session_for_request();
    co_return std::move(session);
}

using EncodeResult = std::expected<std::expected<std::string, std::string>, std::string>;

std::mutex encoder_mutex;
testing::WavEncoder encoder_seam;

asio::awaitable<EncodeResult> encode_wav(std::vector<float> samples, std::optional<LatencyTrace> trace) {
    auto stage = open_stage(trace, "wav_encode");
    testing::WavEncoder encoder;
    {
        std::lock_guard lock(encoder_mutex);
        encoder = encoder_seam;
    }
    if (!encoder) encoder = &wav::encode_pcm_to_wav;
    auto work = [samples = std::move(samples), encoder = std::move(encoder)] { return encoder(samples, SAMPLE_RATE); };
    auto encoded = co_await platform::runtime::run_blocking(platform::runtime::process_runtime(), std::move(work));
    co_return encoded;
}

}  // namespace

CloudRefusal::Kind CloudRefusal::classify(int status, const std::optional<nlohmann::json> &) {
    switch (status) {
        case 400: return Kind::Rejected;
        case 401: return Kind::SignInRequired;
        case 403: return Kind::Forbidden;
        case 413: return Kind::PayloadTooLarge;
        case 429: return Kind::Throttled;
        case 503: return Kind::ProviderUnavailable;
        default: return status >= 500 && status <= 599 ? Kind::ServerError : Kind::Other;
    }
}

std::string_view CloudRefusal::name(Kind kind) {
    switch (kind) {
        case Kind::Rejected: return "Rejected";
        case Kind::SignInRequired: return "SignInRequired";
        case Kind::Forbidden: return "Forbidden";
        case Kind::PayloadTooLarge: return "PayloadTooLarge";
        case Kind::Throttled: return "Throttled";
        case Kind::ProviderUnavailable: return "ProviderUnavailable";
        case Kind::ServerError: return "ServerError";
        case Kind::Other: return "Other";
    }
    return "Other";
}

std::string_view CloudRefusal::message(Kind kind) {
    switch (kind) {
        case Kind::Rejected:
            return "Cloud transcription rejected this audio. Try a shorter recording or switch to local transcription.";
        case Kind::SignInRequired: return "Cloud transcription needs you to sign in again.";
        case Kind::PayloadTooLarge:
            return "Cloud transcription recording is too large. Try a shorter recording or switch to local transcription.";
        case Kind::Throttled:
            return "Cloud transcription is rate limited: too many requests in a short time. Wait a moment and try again.";
        case Kind::ProviderUnavailable:
            return "Cloud transcription is temporarily unavailable: Tandrel's speech service is overloaded or down. "
                   "This isn't your account \u2014 try again in a moment, or switch to local transcription in Settings.";
        case Kind::ServerError:
            return "Cloud transcription is temporarily unavailable: Tandrel returned a server error. This isn't your "
                   "account \u2014 try again in a moment, or switch to local transcription in Settings.";
        case Kind::Forbidden:
        case Kind::Other: return "Cloud transcription failed. Please try again.";
    }
    return "Cloud transcription failed. Please try again.";
}

std::string throttled_message(std::optional<std::chrono::seconds> retry_after) {
    if (!retry_after || retry_after->count() <= 0) return std::string(CloudRefusal::message(CloudRefusal::Kind::Throttled));
    // Rounded up, so the user never comes back too early.
    const auto in_units = [](std::int64_t seconds, std::int64_t unit, const char *name) {
        const std::int64_t count = (seconds + unit - 1) / unit;
        return std::to_string(count) + " " + name + (count == 1 ? "" : "s");
    };
    const std::int64_t seconds = retry_after->count();
    const std::string wait = seconds < 60     ? in_units(seconds, 1, "second")
                             : seconds < 3600 ? in_units(seconds, 60, "minute")
                                              : in_units(seconds, 3600, "hour");
    return "Cloud transcription is rate limited: too many requests in a short time. Try again in " + wait + ".";
}

bool is_provider_rate_limit(int status, const std::optional<nlohmann::json> &body) {
    if (status != 503) return false;
    for (const char *member : {"detail", "message"}) {
        const std::string *text = string_member(body, member);
        if (text && *text == RATE_LIMIT_TEXT) return true;
    }
    return false;
}

bool rejects_compatibility_field(const std::optional<nlohmann::json> &body, std::string_view field) {
    if (!body || !body->is_object()) return false;
    const std::string expected = "property " + std::string(field) + " should not exist";
    if (const auto message = body->find("message"); message != body->end()) {
        if (message->is_string() && message->get_ref<const std::string &>() == expected) return true;
        if (message->is_array())
            for (const auto &item : *message)
                if (item.is_string() && item.get_ref<const std::string &>() == expected) return true;
    }
    const auto errors = body->find("errors");
    if (errors == body->end() || !errors->is_array()) return false;
    const std::string *top_code = string_member(body, "code");
    const bool validation = top_code && *top_code == "VAL_VALIDATION_ERROR";
    const std::string invalid_code = "VAL_INVALID_" + upper_ascii(field);
    for (const auto &item : *errors) {
        if (!item.is_object()) continue;
        const auto name = item.find("field");
        if (name == item.end() || !name->is_string() || name->get_ref<const std::string &>() != field) continue;
        const auto message = item.find("message");
        if (message != item.end() && message->is_string() && message->get_ref<const std::string &>() == expected)
            return true;
        const auto code = item.find("code");
        if (validation && code != item.end() && code->is_string() && code->get_ref<const std::string &>() == invalid_code)
            return true;
    }
    return false;
}

void record_cloud_retry_breadcrumb(std::uint32_t attempt, std::optional<std::uint16_t> status, std::string_view reason) {
    observability::DataPairs data{
        {"attempt", attempt},
        {"max_attempts", MAX_ATTEMPTS},
        {"reason", std::string(reason)},
    };
    if (status) data.emplace_back("status", *status);
    observability::breadcrumb("http", "Cloud transcription upload retry scheduled", data);
}

std::string cloud_payload_too_large_message(float seconds) {
    char minutes[64];
    std::snprintf(minutes, sizeof minutes, "%.1f", static_cast<double>(seconds / 60.0f));
    return "Cloud transcription recording is too large (" + std::string(minutes) +
           " minutes). Try a shorter recording or switch to local transcription.";
}

std::string cloud_user_agent() {
    return "Quillory/" + std::string(observability::app_version()) + " (" +
           std::string(application::http::SHELL_NAME) + "; Transcription)";
}

std::expected<platform::http::Client, std::string> cloud_http_client() {
    platform::http::ClientOptions options;
    options.user_agent = cloud_user_agent();
    // No overall limit of its own: the upload's UPLOAD_TIMEOUT is the one
    // limit, so a reply that runs past it ends as a time-out, whichever part
    // of the exchange it was in.
    options.overall_timeout = std::chrono::milliseconds(0);
    options.connect_timeout = std::chrono::seconds(5);
    options.follow_redirects = false;
    options.idle_timeout = std::chrono::seconds(90);
    options.max_idle_connections = 2;
    options.reply_limit = application::http::JSON_REPLY_LIMIT;
    options.clock = application::http::detail::clock();
    auto client = platform::http::Client::build(std::move(options));
    if (!client) return std::unexpected(std::string(CLIENT_UNAVAILABLE));
    return client;
}

std::expected<TranscriptionResponse, std::string> read_transcription_response(std::string_view body) {
    return platform::json::from_text<TranscriptionResponse>(body);
}

asio::awaitable<std::expected<TranscriptionResponse, std::string>> upload_with_keywords(
    const platform::http::Client &client, std::string endpoint, std::string token, std::string audio,
    std::optional<std::string> language, std::optional<std::string> provider, std::string prompt,
    platform::runtime::Duration timeout, std::optional<LatencyTrace> trace, std::vector<std::string> keywords) {
    auto roundtrip = open_stage(trace, "api_roundtrip");
    const auto &clock = client.clock();
    const auto began = clock.now();
    auto attempts = exchange(client, endpoint, token, audio, language, provider, prompt, trace, keywords);
    auto outcome = co_await platform::runtime::timeout(timeout, std::move(attempts), clock);
    if (!outcome) {
        record_outcome(endpoint, std::nullopt, whole_ms(clock.now() - began),
                       observability::classify_transport_error("timeout"));
        co_return std::unexpected(std::string(TIMED_OUT));
    }
    co_return std::move(*outcome);
}

GroqTranscriber GroqTranscriber::create(const std::string &api_base_url, std::optional<std::string> language,
                                        std::shared_ptr<auth::SharedAuthService> auth,
                                        std::shared_ptr<storage::ConfigState> config) {
    GroqTranscriber engine;
    engine.endpoint = api_base_url + "/transcription/audio";
    engine.language = std::move(language);
    engine.provider = std::string(PROVIDER);
    engine.client = std::make_shared<const std::expected<platform::http::Client, std::string>>(cloud_http_client());
    engine.auth = std::move(auth);
    engine.config = std::move(config);
    return engine;
}

asio::awaitable<std::expected<TranscriptionResponse, std::string>> GroqTranscriber::transcribe_timed_with_vocabulary(
    std::vector<float> samples, std::optional<LatencyTrace> trace, std::optional<auth::AccountSession> take_session,
    std::vector<std::string> keywords) const {
    if (take_session)
        if (auto current = take_session->guard.commit(); !current) co_return std::unexpected(current.error());
    auto total = open_stage(trace, "cloud_total");
    const std::size_t count = samples.size();
    const float seconds = static_cast<float>(count) / static_cast<float>(SAMPLE_RATE);
    if (trace) trace->audio(count, latency::AudioKind::uploaded);
    platform::log::info(TARGET, "Cloud transcription: {} samples ({}s)", count, seconds);

    auto prepare = open_stage(trace, "cloud_prepare");
    auto [token_branch, wav] =
        co_await platform::runtime::join(obtain_token(auth, trace), encode_wav(std::move(samples), trace));
    prepare.reset();
    auto &token = *token_branch;

    if (!token) co_return std::unexpected(token.error());
    if (take_session)
        if (auto current = take_session->guard.commit(); !current) co_return std::unexpected(current.error());
    if (auto current = token->session.guard.commit(); !current) co_return std::unexpected(current.error());
    if (!wav) co_return std::unexpected("WAV encode task panicked: " + wav.error());
    if (!*wav) co_return std::unexpected("WAV encode failed: " + wav->error());
    std::string audio = std::move(**wav);

    if (trace) trace->upload(audio.size(), endpoint);
    platform::log::debug(TARGET, "Encoded {} bytes of WAV audio", audio.size());
    if (audio.size() > WAV_LIMIT_BYTES) {
        observability::capture_ux_failure_throttled_with_tags(
            "cloud_transcription.payload_too_large", "transcription", {},
            {{"audio.duration_secs", std::isfinite(seconds) ? Json(seconds) : Json(nullptr)},
             {"audio.wav_bytes", audio.size()},
             {"audio.wav_limit_bytes", WAV_LIMIT_BYTES}});
        co_return std::unexpected(cloud_payload_too_large_message(seconds));
    }

    const std::string prompt = config->snapshot().config.instructions.custom_instructions;
    if (!*client) co_return std::unexpected(client->error());

    auto result = co_await upload_with_keywords(**client, endpoint, token->token, std::move(audio), language, provider,
                                                prompt, UPLOAD_TIMEOUT, trace, std::move(keywords));
    if (auto current = token->session.guard.commit(); !current) co_return std::unexpected(current.error());
    if (take_session)
        if (auto current = take_session->guard.commit(); !current) co_return std::unexpected(current.error());
    if (!result && result.error() == CloudRefusal::message(CloudRefusal::Kind::SignInRequired)) {
        // The cloud refused the token (HTTP 401): the session expires,
        // keeping its refresh credential, instead of reusing the token.
        // Marked only after the session checks above, which the expiry
        // would fail: the user is told to sign in, not that the session
        // changed.
        if (auto rejected = co_await auth->service().reject_access_token_inner(token->session.guard.generation());
            !rejected)
            platform::log::info(TARGET, "Could not mark the refused token: {}", rejected.error());
    }
    co_return result;
}

namespace testing {
void set_wav_encoder(WavEncoder encoder) {
    std::lock_guard lock(encoder_mutex);
    encoder_seam = std::move(encoder);
}
}  // namespace testing

}  // namespace transcription::groq
