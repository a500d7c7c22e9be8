// Cloud transcription against a fake cloud on 127.0.0.1 over HTTPS (the test
// certificate trusted through the HTTP layer's test authority), with the
// upload's time-outs on a manual clock: the form, the compatibility retries,
// refusals, transport failures, the reply reader, the WAV file and the
// transcriber's checks around the upload.
#include "application/http.h"
#include "auth_service_fixture.h"
#include "auth/service.h"
#include "auth/testing.h"
#include "observability/reports.h"
#include "observability_support.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "storage/config_state.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/test_certificate.h"
#include "transcription/groq.h"
#include "transcription/latency.h"
#include "transcription/wav.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace groq = transcription::groq;
namespace rt = platform::runtime;
using nlohmann::json;
using test_support::FakeServer;
using test_support::Reply;

// A distinctive text: the header checks compare with it, and the log check searches for it.
constexpr const char *TOKEN = "tok-SECRET-0042";
// 44 bytes, the length of a bare WAV header, though not a valid one. The upload sends the audio as
// given, so the tests need just bytes to compare with. The zero bytes also show that the content
// is not cut at the first one.
const std::string WAV = std::string("RIFF", 4) + std::string(40, '\0');

// Blocks the calling thread until the task has finished. An error of the runtime itself is thrown,
// which GoogleTest reports as a failure; an error that the task returns stays inside T for the
// test to examine.
template <class T>
T run(asio::awaitable<T> task) {
    auto result = rt::block_on(rt::process_runtime(), std::move(task));
    if (!result) throw std::runtime_error(result.error());
    return std::move(*result);
}

// The 400 body of a server that does not know a form field. The upload recognises this sentence
// and tries again without the field, if it is one that it may leave out.
Reply reject(const std::string &field) {
    return Reply::json(json{{"message", json::array({"property " + field + " should not exist"})}}.dump(), 400);
}

// The inputs of one upload. Tests name just the fields they care about; the provider is "mai"
// unless they set it, so that part shows up in most of the expected forms.
struct Upload {
    std::optional<std::string> language;
    std::optional<std::string> provider = std::string("mai");
    std::string prompt;
    std::vector<std::string> keywords;
    std::optional<transcription::latency::LatencyTrace> trace;
    rt::Duration timeout = groq::UPLOAD_TIMEOUT;
};

// Each test has its own HTTPS server, client and manual clock. The test authority and the clock
// are installed before the client is built, and upload() sends the same token and audio through
// that client.
class CloudUpload : public ::testing::Test {
protected:
    void SetUp() override {
        platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);
        application::http::testing::set_clock(&clock);
        auto built = groq::cloud_http_client();
        ASSERT_TRUE(built) << built.error();
        client.emplace(std::move(*built));
        endpoint = server.base_url() + "/transcription/audio";
    }
    // The clock is a member of this fixture, so the HTTP layer's pointer to it has to be cleared
    // before the fixture is destroyed. The extra authority is reset too, so that it does not carry
    // over to later tests.
    void TearDown() override {
        client.reset();  // closes the connection it kept open
        server.stop();
        platform::http::testing::set_extra_ca(std::nullopt);
        application::http::testing::set_clock(nullptr);
    }

    std::expected<groq::TranscriptionResponse, std::string> upload(Upload in) {
        return run(groq::upload_with_keywords(*client, endpoint, TOKEN, WAV, in.language, in.provider, in.prompt,
                                              in.timeout, in.trace, in.keywords));
    }

    // Queues a reply for the next request. The last one queued stays for
    // every later request, so one queued after a request comes only after
    // that last one has been served once more: for the attempts of one upload.
    void reply(Reply r) { server.script("POST", "/transcription/audio", std::move(r)); }
    // The reply of every request from now on, whatever was queued.
    void answer(Reply r) {
        // The handler owns the reply and returns a copy for each request, so it can answer any
        // number of them.
        server.on("POST", "/transcription/audio", [r = std::move(r)](const auto &) { return r; });
    }

    observability::testing::Reporting reporting;
    rt::ManualClock clock;
    FakeServer server{true};
    std::optional<platform::http::Client> client;
    std::string endpoint;
};

TEST_F(CloudUpload, FormPartsFollowTheInputs) {
    using Parts = std::vector<std::pair<std::string, std::string>>;
    // The two lists reach different limits. The 150 short terms come to about 1,400 bytes, so the
    // count of 100 cuts them. The 60 long words take 204 or 205 bytes each with quotes and comma,
    // so no more than 34 fit into 7,000 bytes, far below 100. The number in each word keeps them
    // distinct, since duplicates are dropped.
    std::vector<std::string> many;
    for (int i = 0; i < 150; ++i) many.push_back("term" + std::to_string(i));
    std::vector<std::string> long_words;
    for (int i = 0; i < 60; ++i) long_words.push_back(std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i));
    struct Case {
        const char *name;
        Upload in;
        Parts expected;  // after "audio"; a value "*" is checked apart
    };
    // Parts are listed in the order they must have in the form. The tag zh-hant is matched without
    // regard to case and becomes zh plus a conversion flag, while a longer tag passes through
    // unchanged. Keywords are trimmed, and a repeat that differs only in case is dropped in favour
    // of the first spelling.
    const Case cases[] = {
        {"upper-case zh-hant", {.language = "ZH-HANT"}, {{"language", "zh"}, {"convertToTraditional", "true"}, {"provider", "mai"}}},
        {"longer zh tag unchanged", {.language = "zh-Hant-TW"}, {{"language", "zh-Hant-TW"}, {"provider", "mai"}}},
        {"empty prompt, keywords and provider", {.provider = std::string()}, {}},
        {"no provider", {.provider = std::nullopt, .prompt = "Be brief"}, {{"prompt", "Be brief"}}},
        {"everything", {.language = "en", .prompt = "Be brief", .keywords = {"Quillory", " Tandrel ", "quillory"}},
         {{"language", "en"}, {"prompt", "Be brief"}, {"keywords", R"(["Quillory","Tandrel"])"}, {"provider", "mai"}}},
        {"100 keywords at most", {.keywords = many}, {{"keywords", "*"}, {"provider", "mai"}}},
        {"7,000 bytes at most", {.keywords = long_words}, {{"keywords", "*"}, {"provider", "mai"}}},
    };
    reply(Reply::json(R"({"text":"hello"})"));
    // Counts one request for each case. An unexpected retry would shift the index, and the cases
    // after it would examine the wrong request.
    std::size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto result = upload(c.in);
        ASSERT_TRUE(result) << result.error();
        const auto request = server.requests().at(seen++);
        ASSERT_GE(request.parts.size(), 1u);
        EXPECT_EQ(request.parts[0].name, "audio");
        EXPECT_EQ(request.parts[0].content, WAV);
        EXPECT_EQ(request.parts[0].file_name, "audio.wav");
        EXPECT_EQ(request.parts[0].content_type, "audio/wav");
        // An exact count, so a part that should have been left out fails here instead of going
        // unnoticed behind the expected ones.
        ASSERT_EQ(request.parts.size(), c.expected.size() + 1);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(request.parts[i + 1].name, c.expected[i].first);
            if (c.expected[i].second != "*") {
                EXPECT_EQ(request.parts[i + 1].content, c.expected[i].second);
            }
        }
        // Runs just for the cases that send keywords. The budget counts each word as JSON, with
        // quotes and escapes, plus one byte for its comma.
        for (const auto &value : request.part_values("keywords")) {
            const auto list = json::parse(value);
            EXPECT_LE(list.size(), 100u);
            std::size_t budget = 0;
            for (const auto &word : list) budget += word.dump().size() + 1;
            EXPECT_LE(budget, 7000u);
        }
    }
}

TEST_F(CloudUpload, CompatibilityRetriesEndAfterThreeRequests) {
    // The first refusal drops convertToTraditional and the second drops provider. The third names
    // a field that is no longer sent, and the three requests are used up, so the upload ends with
    // the ordinary rejection.
    reply(reject("convertToTraditional"));
    reply(reject("provider"));
    reply(reject("provider"));
    auto result = upload({.language = "zh-hant"});
    EXPECT_EQ(result.error(), groq::CloudRefusal::message(groq::CloudRefusal::Kind::Rejected));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    using Names = std::vector<std::string>;
    EXPECT_EQ(requests[0].part_names(), (Names{"audio", "language", "convertToTraditional", "provider"}));
    EXPECT_EQ(requests[1].part_names(), (Names{"audio", "language", "provider"}));
    // Dropping the conversion flag does not bring back the original tag: the language stays zh in
    // the retry.
    EXPECT_EQ(requests[1].part_values("language"), Names{"zh"});
    EXPECT_EQ(requests[2].part_names(), (Names{"audio", "language"}));
    const auto crumbs = reporting.pending_breadcrumbs();
    std::vector<std::string> reasons;
    for (const auto &crumb : crumbs)
        if (crumb.message == "Cloud transcription upload retry scheduled") reasons.push_back(crumb.data["reason"]);
    // Two retries, two breadcrumbs: the last refusal schedules no further attempt and so leaves
    // none.
    EXPECT_EQ(reasons, (Names{"zh_hant_traditional_unsupported", "provider_field_unsupported"}));
}

TEST_F(CloudUpload, RefusalsGiveTheirMessagesAndLogLines) {
    // The expected code is the text in the log line. It comes from the body's "code", or from
    // "error" when there is none, and it is n/a when the value is not a string, as with the number
    // 7, or when the body is not JSON.
    struct Case {
        int status;
        std::string body;
        groq::CloudRefusal::Kind kind;
        std::string code;
        bool rate_limited;
    };
    using K = groq::CloudRefusal::Kind;
    const std::string limit = json{{"detail", groq::RATE_LIMIT_TEXT}}.dump();
    // The rate-limit tag depends on status and text together. The limit text marks a 503, whether
    // it stands in "detail" or in "message", but the same body with a 429 does not.
    const Case cases[] = {
        {400, R"({"code":"BAD_AUDIO"})", K::Rejected, "BAD_AUDIO", false},
        {401, R"({"error":"unauthorized"})", K::SignInRequired, "unauthorized", false},
        {403, "{}", K::Forbidden, "n/a", false},
        {413, R"({"code":7})", K::PayloadTooLarge, "n/a", false},
        {429, limit, K::Throttled, "n/a", false},
        {503, limit, K::ProviderUnavailable, "n/a", true},
        {503, json{{"detail", "other"}, {"message", groq::RATE_LIMIT_TEXT}}.dump(), K::ProviderUnavailable, "n/a", true},
        {500, "<html>oops</html>", K::ServerError, "n/a", false},
        {502, "{}", K::ServerError, "n/a", false},
        {404, "{}", K::Other, "n/a", false},
        {302, "{}", K::Other, "n/a", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        // Reports are throttled across calls. Without the reset, a case could have its report held
        // back because of an earlier one, and the count of exactly one new event would fail.
        observability::detail::reset_throttle();
        const auto events_before = reporting.events().size();
        test_support::LogCapture logs;
        answer(Reply::json(c.body, c.status));
        auto result = upload({});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), groq::CloudRefusal::message(c.kind));
        EXPECT_TRUE(logs.has("info Cloud transcription HTTP " + platform::http::status_text(c.status) + " (code=" + c.code +
                             ", refusal=" + std::string(groq::CloudRefusal::name(c.kind)) + ")"));
        const auto events = reporting.events();
        // The 302 is left out of this check. It is a refusal like the others, with its message and
        // log line, but the test makes no statement about a report for it.
        if (c.status >= 400) {
            ASSERT_EQ(events.size(), events_before + 1);
            const auto &tags = events.back().tags;
            EXPECT_EQ(tags.contains("diagnostic.code") && tags.at("diagnostic.code") == "network.rate_limited",
                      c.rate_limited);
        }
    }
}

TEST_F(CloudUpload, TransportFailuresGiveTheirMessagesAndOutcomes) {
    // A refused port.
    const std::string refused = "https://127.0.0.1:" + std::to_string(FakeServer::unused_port()) + "/transcription/audio";
    auto nowhere = run(groq::upload_with_keywords(*client, refused, TOKEN, WAV, std::nullopt, std::nullopt, "",
                                                  groq::UPLOAD_TIMEOUT, std::nullopt, {}));
    EXPECT_EQ(nowhere.error(), groq::UNREACHABLE);
    ASSERT_FALSE(reporting.events().empty());
    EXPECT_EQ(reporting.events().back().extra["http.error_kind"], "connection");

    // A body cut short.
    Reply cut = Reply::json(std::string(64, 'x'));
    // The connection is dropped before the body is complete. The status has arrived by then, which
    // is why the message is "unreadable" and not "unreachable".
    cut.drop = true;
    answer(cut);
    EXPECT_EQ(upload({}).error(), groq::UNREADABLE);

    // A reply far longer than any transcript is not read into memory: it is
    // refused at its limit, with or without a stated length.
    answer(Reply::json(R"({"text":")" + std::string(application::http::JSON_REPLY_LIMIT, 'x') + R"("})"));
    EXPECT_EQ(upload({}).error(), groq::UNREADABLE);
    Reply streamed;
    // 64 chunks of 64 KiB make 4 MiB. No length is announced for them, so the limit has to be
    // noticed while reading.
    streamed.chunks = std::vector<std::string>(64, std::string(64 * 1024, ' '));
    answer(streamed);
    EXPECT_EQ(upload({}).error(), groq::UNREADABLE);

    // A body that trickles on past the upload's limit: one limit, the
    // upload's, so it ends as the time-out, not as a body that could not be read.
    Reply trickle;
    // 600 chunks at 100 ms would take a minute of real time. The manual clock ends the upload long
    // before that.
    trickle.chunks = std::vector<std::string>(600, " ");
    trickle.chunk_delay = std::chrono::milliseconds(100);
    answer(trickle);
    // The server has already counted the earlier requests of this test, so the wait below is for
    // one more than now.
    const std::size_t sent = server.request_count();
    auto pending = rt::spawn(rt::process_runtime(), groq::upload_with_keywords(*client, endpoint, TOKEN, WAV, std::nullopt,
                                                                               "mai", "", groq::UPLOAD_TIMEOUT,
                                                                               std::nullopt, {}));
    ASSERT_TRUE(server.wait_for_requests(sent + 1));
    // The clock may move only once the upload is waiting on it. An advance before that would be
    // lost: the time-out would be set from the later time and would not fire.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(groq::UPLOAD_TIMEOUT);
    // The outer result says whether the task ran to its end, the inner one what the upload
    // returned.
    auto timed_out = pending.join_blocking();
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->error(), groq::TIMED_OUT);
}

TEST_F(CloudUpload, TimeOutInTheSecondAttemptEndsTheUpload) {
    reply(reject("provider"));
    Reply slow = Reply::json(R"({"text":"late"})");
    // A real delay that the test does not sit out: the manual clock jumps five seconds as soon as
    // the second request has arrived.
    slow.delay = std::chrono::seconds(30);
    reply(slow);
    auto pending = rt::spawn(rt::process_runtime(), groq::upload_with_keywords(*client, endpoint, TOKEN, WAV, std::nullopt,
                                                                               "mai", "", std::chrono::seconds(5),
                                                                               std::nullopt, {}));
    ASSERT_TRUE(server.wait_for_requests(2));
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // the upload's time-out, the one limit
    clock.advance(std::chrono::seconds(5));
    auto result = pending.join_blocking();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), groq::TIMED_OUT);
    // A time-out is final. It does not lead to another attempt, although one of the three would be
    // left.
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(reporting.events().back().extra["http.error_kind"], "timeout");
}

TEST_F(CloudUpload, TwoHundredBodiesAreReadStrictly) {
    struct Case {
        std::string body;
        bool valid;
    };
    // The text is required and the body must be an object. A duration has to be a whole number of
    // zero or more, or null; unknown members are ignored. A repeated member makes the reply
    // invalid instead of letting one of the two values win.
    const Case cases[] = {
        {R"({"text":"hi","language":"en","duration_ms":12,"extra":[1]})", true},
        {R"({"text":"hi","language":null,"duration_ms":null})", true},
        {R"({"language":"en"})", false},
        {R"({"text":"hi","duration_ms":1.5})", false},
        {R"({"text":"hi","duration_ms":-3})", false},
        {R"({"text":"a","text":"b"})", false},
        {R"(["hi"])", false},
        {"not json", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // Captured by copy, because the server keeps the handler after this round of the loop has
        // ended.
        server.on("POST", "/transcription/audio", [c](const auto &) { return Reply::json(c.body); });
        auto result = upload({});
        if (c.valid) {
            EXPECT_TRUE(result) << result.error();
        } else {
            EXPECT_EQ(result.error(), groq::INVALID_RESPONSE);
        }
    }
}

TEST_F(CloudUpload, HeadersCarryTheTraceButNeverTheApplicationHeadersAndLogsNeverTheToken) {
    reply(Reply::json(R"({"text":"hello"})"));
    test_support::LogCapture logs;
    ASSERT_TRUE(upload({}));
    // The first upload has no trace and the second has this one, so the two requests show the
    // header absent and present under otherwise equal conditions.
    transcription::latency::LatencyTrace trace(true, std::nullopt);
    ASSERT_TRUE(upload({.trace = trace}));
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].header("X-Quillory-Trace-Id"), std::nullopt);
    EXPECT_EQ(requests[1].header("X-Quillory-Trace-Id"), trace.id());
    for (const auto &request : requests) {
        EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + TOKEN);
        EXPECT_EQ(request.header("user-agent"), groq::cloud_user_agent());
        // These headers belong to the application's other requests. The names are checked for
        // absence on both uploads.
        for (const char *name : {"x-app-version", "x-app-name", "x-app-platform"})
            EXPECT_EQ(request.header(name), std::nullopt) << name;
    }
    // Other threads may still be logging, so the lines are read under the capture's lock.
    std::lock_guard lock(logs.lock);
    EXPECT_FALSE(logs.lines.empty());
    for (const auto &line : logs.lines) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
}

// ---- WAV and the helpers -------------------------------------------------------

TEST(CloudHelpers, WavHeaderAndSamples) {
    // No samples still give a complete 44-byte header. The RIFF size at offset 4 is then 36, the
    // header without its first 8 bytes. The sample rate stands at offset 24 and the byte rate at
    // 28: 16,000 samples of 2 bytes make 32,000. The data size at 40 is 0.
    const auto empty = transcription::wav::encode_pcm_to_wav({}, 16000);
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 44u);
    // Copied with memcpy because the offset need not be aligned for a 32-bit read. WAV numbers are
    // little-endian, so the comparison relies on a little-endian host.
    auto u32 = [](const std::string &b, std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    EXPECT_EQ(empty->substr(0, 4), "RIFF");
    EXPECT_EQ(u32(*empty, 4), 36u);
    EXPECT_EQ(empty->substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(*empty, 24), 16000u);
    EXPECT_EQ(u32(*empty, 28), 32000u);
    EXPECT_EQ(u32(*empty, 40), 0u);

    // Samples are clamped to the range from -1 to 1, scaled by 32767 and cut towards zero: 0.5
    // gives 16383.5 and so 16383, and 2.0 becomes 32767. NaN has no place in the range and turns
    // into silence. The lowest value is -32767, so both directions scale alike.
    const float samples[] = {1.0f, -1.0f, 0.5f, 2.0f, -7.0f, std::nanf(""), -0.5f};
    const std::int16_t expected[] = {32767, -32767, 16383, 32767, -32767, 0, -16383};
    const auto file = transcription::wav::encode_pcm_to_wav(samples, 16000);
    ASSERT_EQ(file->size(), 44u + 2 * std::size(samples));
    EXPECT_EQ(u32(*file, 40), 2 * std::size(samples));
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        std::int16_t v = 0;
        std::memcpy(&v, file->data() + 44 + 2 * i, 2);
        EXPECT_EQ(v, expected[i]) << i;
    }
}

TEST(CloudHelpers, RefusalKindsRateLimitsAndRejectedFields) {
    using K = groq::CloudRefusal::Kind;
    EXPECT_EQ(groq::CloudRefusal::classify(503), K::ProviderUnavailable);
    EXPECT_EQ(groq::CloudRefusal::classify(502), K::ServerError);
    EXPECT_EQ(groq::CloudRefusal::classify(404), K::Other);
    EXPECT_EQ(groq::CloudRefusal::classify(403), K::Forbidden);

    // The text has to match exactly, as the case with one trailing space shows, and it counts with
    // a 503 alone.
    const json limit{{"detail", groq::RATE_LIMIT_TEXT}};
    EXPECT_TRUE(groq::is_provider_rate_limit(503, limit));
    EXPECT_FALSE(groq::is_provider_rate_limit(429, limit));
    EXPECT_FALSE(groq::is_provider_rate_limit(503, json{{"detail", std::string(groq::RATE_LIMIT_TEXT) + " "}}));

    const json message_array{{"message", {"property provider should not exist"}}};
    EXPECT_TRUE(groq::rejects_compatibility_field(message_array, "provider"));
    EXPECT_FALSE(groq::rejects_compatibility_field(message_array, "convertToTraditional"));
    // The second form of a field refusal: a list of errors that name the field. The outer code has
    // to match too, so the same list under another code does not lead to a retry.
    const json coded{{"code", "VAL_VALIDATION_ERROR"},
                     {"errors", {{{"field", "convertToTraditional"}, {"code", "VAL_INVALID_CONVERTTOTRADITIONAL"}}}}};
    EXPECT_TRUE(groq::rejects_compatibility_field(coded, "convertToTraditional"));
    json other_code = coded;
    other_code["code"] = "OTHER";
    EXPECT_FALSE(groq::rejects_compatibility_field(other_code, "convertToTraditional"));
    EXPECT_FALSE(groq::rejects_compatibility_field(std::nullopt, "provider"));

    // A 429's Retry-After in words, rounded up; none (or none left) says a moment.
    const std::string limited = "Cloud transcription is rate limited: too many requests in a short time. ";
    // The unit changes at exactly 60 and 3,600 seconds, and a started unit counts as a whole one:
    // 61 seconds become 2 minutes, and 5,400 seconds, one and a half hours, become 2 hours.
    const std::pair<std::optional<int>, std::string> waits[] = {
        {std::nullopt, "Wait a moment and try again."}, {0, "Wait a moment and try again."},
        {1, "Try again in 1 second."},  {59, "Try again in 59 seconds."}, {60, "Try again in 1 minute."},
        {61, "Try again in 2 minutes."}, {3600, "Try again in 1 hour."},  {5400, "Try again in 2 hours."}};
    for (const auto &[seconds, words] : waits)
        EXPECT_EQ(groq::throttled_message(seconds ? std::optional(std::chrono::seconds(*seconds)) : std::nullopt),
                  limited + words);

    // The argument is in seconds: 150 / 60 is 2.5. The figure is rounded to one decimal, so 61
    // seconds, 1.017 minutes, read as 1.0, and the word stays plural.
    EXPECT_EQ(groq::cloud_payload_too_large_message(150.0f),
              "Cloud transcription recording is too large (2.5 minutes). Try a shorter recording or switch to local "
              "transcription.");
    EXPECT_NE(groq::cloud_payload_too_large_message(61.0f).find("(1.0 minutes)"), std::string::npos);

    // Has to exist before the breadcrumb is recorded, as it is what collects it.
    observability::testing::Reporting reporting;
    groq::record_cloud_retry_breadcrumb(2, std::nullopt, "provider_field_unsupported");
    const auto crumbs = reporting.pending_breadcrumbs();
    ASSERT_FALSE(crumbs.empty());
    EXPECT_EQ(crumbs.back().data, (json{{"attempt", 2}, {"max_attempts", 3}, {"reason", "provider_field_unsupported"}}));
}

// ---- the transcriber ---------------------------------------------------------

class CloudTranscriber : public ::testing::Test {
protected:
    // The sandbox member already exists when this runs, so the configuration is loaded from an
    // empty private folder and has no custom instructions. Both addresses of the account service
    // point at the test server.
    void SetUp() override {
        platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);
        auth = std::make_shared<auth::SharedAuthService>(server.base_url(), server.base_url());
        auth::testing::sign_in(auth->service(), "user-1");
        auth::testing::set_access_token(auth->service(), TOKEN);
        auto loaded = storage::config::Config::load();
        ASSERT_TRUE(loaded) << loaded.error();
        config = std::make_shared<storage::ConfigState>(std::move(*loaded));
    }
    // Single tests replace the WAV encoder or make the client build fail. Both are undone here, so
    // that an early end of such a test does not affect the next one.
    void TearDown() override {
        server.stop();
        platform::http::testing::set_extra_ca(std::nullopt);
        platform::http::testing::set_build_failure(std::nullopt);
        groq::testing::set_wav_encoder({});
    }

    // Captures who is signed in now, with a guard for the present session generation, as a take
    // does when it starts. If the session changes later, the guard no longer matches. The user is
    // read without a check, so somebody must be signed in.
    std::optional<auth::AccountSession> take_session() {
        const auto state = auth->service().get_state();
        return auth::AccountSession{state.user->id, auth->service().guard(state.session_generation)};
    }

    // Builds a new engine for each call, so hooks and settings changed before the call are in
    // force when it is created.
    std::expected<groq::TranscriptionResponse, std::string> transcribe(std::size_t samples) {
        const auto engine = groq::GroqTranscriber::create(server.base_url(), "en", auth, config);
        return run(engine.transcribe_timed_with_vocabulary(std::vector<float>(samples, 0.25f), std::nullopt,
                                                            take_session(), {}));
    }

    test_support::XdgSandbox sandbox;
    observability::testing::Reporting reporting;
    FakeServer server{true};
    std::shared_ptr<auth::SharedAuthService> auth;
    std::shared_ptr<storage::ConfigState> config;
};

TEST_F(CloudTranscriber, TheLargestTakeIsUploadedAndOneMoreSampleIsRefused) {
    server.script("POST", "/transcription/audio", Reply::json(R"({"text":"hello"})"));
    // 12,582,890 samples of 2 bytes plus the 44-byte header make 25,165,824 bytes, exactly the
    // limit of 24 MiB. One more sample is 2 bytes over.
    auto uploaded = transcribe(12'582'890);
    ASSERT_TRUE(uploaded) << uploaded.error();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].parts[0].content.size(), groq::WAV_LIMIT_BYTES);

    // Refused twice, to show that both takes get the message while just one report goes out. The
    // length in the message is 12,582,891 / 16,000, about 786 seconds or 13.1 minutes.
    for (int i = 0; i < 2; ++i) {
        auto refused = transcribe(12'582'891);
        EXPECT_EQ(refused.error(), groq::cloud_payload_too_large_message(12'582'891 / 16000.0f));
        EXPECT_NE(refused.error().find("(13.1 minutes)"), std::string::npos);
    }
    // Still the one request of the accepted take: the size is checked before anything is sent.
    EXPECT_EQ(server.request_count(), 1u);
    std::size_t reports = 0;
    for (const auto &event : reporting.events())
        if (event.message == "cloud_transcription.payload_too_large") ++reports;
    EXPECT_EQ(reports, 1u);
}

TEST_F(CloudTranscriber, ASignOutDuringTheUploadDiscardsTheTranscript) {
    // The sign-out happens while the server handles the request, after the take has passed its
    // checks at the start. The reply is a valid transcript, so it is the check after the upload
    // that must discard it.
    server.on("POST", "/transcription/audio", [this](const auto &) {
        auth::testing::sign_out(auth->service());
        return Reply::json(R"({"text":"for the old account"})");
    });
    auto result = transcribe(16000);
    EXPECT_EQ(result.error(), auth::SUPERSEDED);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(CloudTranscriber, TokenFailureWinsOverWavFailure) {
    // The encoder fails in both runs. Without a token, the sign-in message must win, since it is
    // the one the user can act on; with a token, the encoder's own text comes through behind its
    // prefix.
    groq::testing::set_wav_encoder([](std::span<const float>, std::uint32_t) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("disk gone"));
    });
    const auto engine = groq::GroqTranscriber::create(server.base_url(), "en", auth, config);
    auth::testing::set_access_token(auth->service(), std::nullopt);
    auto no_token = run(engine.transcribe_timed_with_vocabulary({0.1f}, std::nullopt, std::nullopt, {}));
    EXPECT_EQ(no_token.error(), auth::SIGN_IN_FOR_POLISH);
    auth::testing::set_access_token(auth->service(), TOKEN);
    auto no_wav = run(engine.transcribe_timed_with_vocabulary({0.1f}, std::nullopt, std::nullopt, {}));
    EXPECT_EQ(no_wav.error(), "WAV encode failed: disk gone");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CloudTranscriber, AClientThatFailedToBuildGivesItsStoredText) {
    // Set before the engine is created, which happens inside transcribe(). Creation still gives an
    // engine, and the failure comes out when a take wants to upload.
    platform::http::testing::set_build_failure("no TLS backend");
    std::size_t encoded = 0;
    groq::testing::set_wav_encoder([&](std::span<const float> samples, std::uint32_t rate) {
        ++encoded;
        return transcription::wav::encode_pcm_to_wav(samples, rate);
    });
    EXPECT_EQ(transcribe(1600).error(), groq::CLIENT_UNAVAILABLE);
    // The audio was encoded once before the missing client was noticed, so the client's failure is
    // reported after the token and the WAV steps and not ahead of them.
    EXPECT_EQ(encoded, 1u);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CloudTranscriber, TheTraceRecordsEveryStageOfTheTakeAndItsAttempts) {
    // An empty object names no field to leave out, so this 400 is not retried and the trace counts
    // a single attempt.
    server.script("POST", "/transcription/audio", Reply::json("{}", 400));
    const auto engine = groq::GroqTranscriber::create(server.base_url(), "en", auth, config);
    transcription::latency::LatencyTrace trace(true, std::nullopt);
    auto result = run(engine.transcribe_timed_with_vocabulary(std::vector<float>(16000, 0.1f), trace, take_session(), {}));
    EXPECT_EQ(result.error(), groq::CloudRefusal::message(groq::CloudRefusal::Kind::Rejected));
    // What the engine recorded during the take has to be visible through the test's own trace
    // object, and a failed upload must have its stages too.
    const auto record = trace.finish("error");
    ASSERT_TRUE(record);
    for (const char *stage : {"cloud_total", "cloud_prepare", "cloud_auth", "wav_encode", "api_roundtrip",
                              "multipart_prepare", "http_headers", "http_body"})
        EXPECT_TRUE(record->stages_ms.contains(stage)) << stage;
    EXPECT_EQ(record->attempts, 1u);
    EXPECT_EQ(record->http_status, 400);
    // 16,000 samples at 16 kHz last one second. As 16-bit samples they take 32,000 bytes, and the
    // header adds 44.
    EXPECT_EQ(record->uploaded_audio_ms, 1000.0);
    EXPECT_EQ(record->wav_bytes, 44u + 32000u);
}

TEST_F(CloudTranscriber, CustomInstructionsBecomeThePrompt) {
    server.script("POST", "/transcription/audio", Reply::json(R"({"text":"hello"})"));
    ASSERT_TRUE(transcribe(1600));
    // The callback changes the configuration in place, and the empty return value reports success.
    // The take before this sent no prompt part at all, the one after it sends the new text.
    ASSERT_TRUE(config->update([](storage::config::Config &c) -> std::expected<void, std::string> {
        c.instructions.custom_instructions = "Use British spelling";
        return {};
    }));
    ASSERT_TRUE(transcribe(1600));
    const auto requests = server.requests();
    EXPECT_TRUE(requests[0].part_values("prompt").empty());
    EXPECT_EQ(requests[1].part_values("prompt"), std::vector<std::string>{"Use British spelling"});
    EXPECT_EQ(requests[1].path, "/transcription/audio");
}

// A 401 of the cloud with real credentials files, so the refused token is
// really marked: the user is told to sign in again (not that the session
// changed), the session expires keeping its refresh credential, and the
// next take's start says the same.
TEST(CloudSignIn, ARefusedTokenAsksTheUserToSignInAgain) {
    auth_bench::Bench bench;
    bench.sign_in(bench.credentials(3'600'000));
    // The account service and the transcription share this server, and it is the upload that is
    // answered with the 401.
    bench.answer("POST", "/transcription/audio", Reply::json(R"({"error":"unauthorized"})", 401));
    auto loaded = storage::config::Config::load();
    ASSERT_TRUE(loaded) << loaded.error();
    const auto config = std::make_shared<storage::ConfigState>(std::move(*loaded));
    const auto engine = groq::GroqTranscriber::create(bench.server.base_url(), "en", bench.shared, config);
    // The session is captured before the upload, while it is still valid. The refusal then expires
    // it under the running take, and the answer must still be the sign-in message and not the one
    // for a changed session.
    const auto state = bench.service().get_state();
    const auth::AccountSession take{state.user->id, bench.service().guard(state.session_generation)};

    auto result = run(engine.transcribe_timed_with_vocabulary(std::vector<float>(1600, 0.1f), std::nullopt, take, {}));
    EXPECT_EQ(result.error(), "Cloud transcription needs you to sign in again.");
    EXPECT_EQ(bench.stored_state().status, auth::AuthStatus::session_expired);
    EXPECT_EQ(bench.stored().encrypted_refresh_token, "refresh-1");
    EXPECT_EQ(bench.service().recording_session().error(), auth::SESSION_EXPIRED_TEXT);
}

}  // namespace
