// The privacy transport end to end: reports made through the crash-reporting
// client, rebuilt by the filter, and posted over HTTPS to a fake ingest
// server on 127.0.0.1 (the shared fake HTTPS server and its test certificate). Whatever the client was given, nothing of a corpus of
// dictated sentences, addresses, tokens and paths may reach the server.
#include "observability/privacy/privacy.h"
#include "platform/crash/client.h"
#include "platform/crash_http/http_transport.h"
#include "startup/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "support/test_certificate.h"
#include "support/threads.h"

#include <atomic>

namespace {

namespace crash = platform::crash;
namespace privacy = observability::privacy;
using privacy::Json;
using namespace std::chrono_literals;

startup::telemetry::LogRecord record(startup::telemetry::LogLevel level, std::string target, std::string message,
                                     std::uint32_t line) {
    return {level, std::move(target), std::move(message), {}, nullptr, line};
}

const std::vector<std::string> CORPUS = {
    "Dear Margaret, the biopsy results came back clear",
    "please transfer four hundred euros to my landlord tomorrow",
    "remind me to call doctor Okafor about the prescription",
    "ada.lovelace@example.org",
    "jonas+bank@mail.example.net",
    "ghp_R4nd0mT0k3nV4lu3Th4tSh0uldN3v3rL34k",
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2lnbmF0dXJl",
    "sk-live-51HxQ2abcdefSECRETvalue",
    "/home/ada/Documents/divorce-settlement.pdf",
    "C:\\Users\\ada\\AppData\\Roaming\\quillory\\credentials.json",
    "/home/ada/.config/quillory/history/2026-12-16.json",
    "my PIN is 4711 and my password is correct horse battery staple",
};

// The ingest endpoint of the error-tracking service, over TLS on 127.0.0.1.
class FakeIngest {
public:
    FakeIngest() {
        server_.on("POST", "/api/42/envelope/", [this](const test_support::RecordedRequest &) {
            if (stall_) {
                test_support::Reply reply = test_support::Reply::json("{}");
                reply.delay = 60s;
                return reply;
            }
            if (answer_429_) {
                test_support::Reply reply = test_support::Reply::json("{}", 429);
                reply.headers.emplace_back("Retry-After", "60");
                return reply;
            }
            return test_support::Reply::json(R"({"id":"x"})");
        });
    }

    std::string dsn() const { return "https://publickey@127.0.0.1:" + std::to_string(server_.port()) + "/42"; }
    std::string ca_file() const { return test_support::test_certificate().certificate.string(); }
    void answer_429(bool on) { answer_429_ = on; }
    // Replies only after a minute.
    void stall(bool on) { stall_ = on; }
    std::vector<test_support::RecordedRequest> received() const { return server_.requests(); }
    bool wait_for_requests(std::size_t count) const { return server_.wait_for_requests(count); }

private:
    test_support::FakeServer server_{true};
    std::atomic<bool> answer_429_{false};
    std::atomic<bool> stall_{false};
};

crash::Options ingest_options(const FakeIngest &ingest) {
    crash::Options options;
    options.dsn = ingest.dsn();
    options.release = "quillory@4.1.21";
    options.environment = "production";
    options.traces_sample_rate = 1.0;
    options.transport_factory = std::make_shared<privacy::PrivacyTransportFactory>(ingest.ca_file());
    startup::telemetry::install_hooks(options);
    return options;
}

std::vector<std::string> item_types(const std::string &body) {
    auto envelope = crash::parse_envelope(body);
    EXPECT_TRUE(envelope) << body;
    std::vector<std::string> types;
    if (envelope)
        for (const auto &item : envelope->items()) types.push_back(crash::item_type(item));
    return types;
}

crash::OtherItem other(std::string type, std::string payload) {
    return crash::OtherItem{std::move(type), Json{{"filename", payload}}, payload};
}

crash::Transaction transaction_carrying(const std::string &s) {
    crash::Transaction t;
    t.event_id = "0123456789abcdef0123456789abcdef";
    t.name = s;
    t.op = s;
    t.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
    t.span_id = "00f067aa0ba902b7";
    t.status = s;
    t.start_timestamp = crash::from_timestamp(1765900000);
    t.timestamp = crash::from_timestamp(1765900001);
    t.platform = s;
    t.release = s;
    t.environment = s;
    t.tags = {{s, s}, {"command", s}, {"stage", s}};
    t.extra = {{s, s}, {"reason", s}, {"url", s}};
    t.spans.push_back({{"trace_id", s}, {"span_id", "00f067aa0ba902b7"}, {"parent_span_id", s}, {"op", s},
                       {"description", s}, {"status", s}, {"timestamp", s}, {"start_timestamp", s},
                       {"data", {{s, s}, {"reason", s}, {"url", s}}}, {"tags", {{s, s}}}, {s, s}});
    return t;
}

crash::Event event_carrying(const std::string &s) {
    crash::Event e;
    e.event_id = s;
    e.platform = s;
    e.logger = s;
    e.transaction = s;
    e.message = s;
    e.logentry = s;
    e.fingerprint = std::vector<std::string>{"ux", s};
    e.release = s;
    e.environment = s;
    e.dist = s;
    e.tags = {{s, s}, {"command", s}, {"ux.failure_kind", s}, {"http.endpoint", s}, {"http.failure", s},
              {"diagnostic.module", s}, {"diagnostic.code", s}};
    e.extra = {{s, s}, {"reason", s}, {"diagnostic.line", s}, {"nested", {{"deep", s}}}, {"url", s}};
    e.contexts = {{"trace", {{"trace_id", s}, {"span_id", s}, {"op", s}, {"description", s}, {"data", {{s, s}}}}},
                  {s, {{s, s}}}, {"os", {{"name", s}}}};
    e.user = crash::User{s, s, s, s};
    crash::Breadcrumb crumb;
    crumb.type = s;
    crumb.category = s;
    crumb.message = s;
    crumb.data = {{s, s}, {"reason", s}, {"url", s}};
    e.breadcrumbs.push_back(crumb);
    crash::Exception exception;
    exception.type = s;
    exception.value = s;
    exception.mechanism = crash::Mechanism{s, true};
    exception.stacktrace = Json{{"frames",
                                 {{{"filename", s}, {"abs_path", s}, {"function", s}, {"module", s}, {"package", s},
                                   {"context_line", s}, {"pre_context", {s}}, {"vars", {{s, s}}},
                                   {"instruction_addr", s}}}}};
    e.exceptions.push_back(exception);
    return e;
}

void expect_no_corpus_text(const std::vector<test_support::RecordedRequest> &received) {
    for (const auto &request : received) {
        for (const auto &s : CORPUS) {
            const std::string escaped = Json(s).dump();
            EXPECT_EQ(request.body.find(s), std::string::npos) << s << " in\n" << request.body;
            EXPECT_EQ(request.body.find(escaped.substr(1, escaped.size() - 2)), std::string::npos) << s;
        }
        for (const auto &type : item_types(request.body))
            EXPECT_THAT(type, testing::AnyOf("event", "transaction", "session"));
    }
}

TEST(PrivacyTransportIngest, NoDictatedTextAddressTokenOrPathReachesTheServer) {
    FakeIngest ingest;
    crash::Options options = ingest_options(ingest);
    // A second transport from the same factory, for the items the client has
    // no capture call for (spans, session updates, attachments, log containers).
    auto direct = options.transport_factory->create_transport(options);
    {
        auto guard = crash::init(options);
        for (const auto &s : CORPUS) {
            crash::configure_scope([&](crash::Scope &scope) {
                scope.set_tag(s, s);
                scope.set_tag("command", s);
                scope.set_tag("stage", s);
                scope.set_extra(s, s);
                scope.set_extra("reason", s);
                scope.set_user(crash::User{s, s, s, s});
                scope.set_fingerprint(std::vector<std::string>{s});
                scope.set_context(s, Json{{s, s}});
                scope.set_context("trace", Json{{"trace_id", s}, {"op", s}});
            });
            crash::Breadcrumb crumb;
            crumb.type = s;
            crumb.category = s;
            crumb.message = s;
            crumb.data = {{s, s}, {"reason", s}, {"url", s}, {"http.method", s}};
            crash::add_breadcrumb(crumb);
            crash::capture_event(event_carrying(s));
            crash::capture_message(s, crash::Level::error);
            startup::telemetry::forward_log_record(record(startup::telemetry::LogLevel::error, "quillory_desktop_lib::transcription", s, 7));
            startup::telemetry::forward_log_record(record(startup::telemetry::LogLevel::info, "quillory_desktop_lib::auth", s, 8));
            auto transaction = crash::start_transaction(s, s);
            transaction.set_tag(s, s);
            transaction.set_status(s);
            transaction.finish();

            crash::Envelope envelope;
            envelope.add_item(transaction_carrying(s));
            crash::SessionUpdate session;
            session.sid = "5f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
            session.did = s;
            session.release = "quillory@4.1.21";
            session.environment = s;
            session.ip_address = s;
            session.user_agent = s;
            envelope.add_item(session);
            envelope.add_item(other("attachment", s));
            envelope.add_item(other("log", s));
            envelope.add_item(other("sessions", s));
            envelope.add_item(other("check_in", s));
            direct->send_envelope(std::move(envelope));
            direct->send_envelope(crash::Envelope::raw(s));
            // The HTTPS transport's queue is bounded; let it drain.
            ASSERT_TRUE(crash::flush(20s));
            ASSERT_TRUE(direct->flush(20s));
        }
    }
    const auto received = ingest.received();
    // Something did go out: the rebuilt events, transactions and sessions.
    // Per text: the captured event, the message, the logged error, the
    // client's transaction, and the direct envelope (transaction and session).
    EXPECT_EQ(received.size(), CORPUS.size() * 5);
    expect_no_corpus_text(received);
    bool saw_diagnostic = false;
    for (const auto &request : received)
        saw_diagnostic = saw_diagnostic || request.body.find("Quillory diagnostic") != std::string::npos;
    EXPECT_TRUE(saw_diagnostic);
}

TEST(PrivacyTransportIngest, EnvelopesArePostedToTheDsnEndpointWithItsKey) {
    FakeIngest ingest;
    auto options = ingest_options(ingest);
    auto transport = options.transport_factory->create_transport(options);
    crash::Event event;
    event.event_id = "0123456789abcdef0123456789abcdef";
    event.message = "storage.full";
    crash::Envelope envelope;
    envelope.add_item(event);
    transport->send_envelope(envelope);
    ASSERT_TRUE(transport->flush(20s));
    const auto received = ingest.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/api/42/envelope/");
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].header("Content-Type"), "application/x-sentry-envelope");
    EXPECT_THAT(received[0].header("X-Sentry-Auth").value_or(""), testing::HasSubstr("sentry_key=publickey"));
    auto parsed = crash::parse_envelope(received[0].body);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->items().size(), 1u);
    const auto &sent = std::get<crash::Event>(parsed->items()[0]);
    EXPECT_EQ(sent.message, "storage.full");
    EXPECT_EQ(sent.tags.at("telemetry.schema"), "v2");
    EXPECT_TRUE(transport->shutdown(5s));
}

TEST(PrivacyTransportIngest, AttachmentsLogContainersAndAggregatesAreNeverSent) {
    FakeIngest ingest;
    auto options = ingest_options(ingest);
    auto transport = options.transport_factory->create_transport(options);
    for (const char *type : {"attachment", "sessions", "check_in", "log", "otel_log", "unknown"}) {
        crash::Envelope alone;
        alone.add_item(other(type, "payload"));
        transport->send_envelope(alone);
    }
    transport->send_envelope(crash::Envelope::raw("{}\n{\"type\":\"event\"}\n{}\n"));
    ASSERT_TRUE(transport->flush(20s));
    EXPECT_TRUE(ingest.received().empty());

    crash::Event event;
    event.message = "test_ok";
    crash::Envelope mixed;
    mixed.add_item(other("attachment", "screenshot"));
    mixed.add_item(event);
    mixed.add_item(other("log", "records"));
    transport->send_envelope(mixed);
    ASSERT_TRUE(transport->flush(20s));
    const auto received = ingest.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(item_types(received[0].body), std::vector<std::string>{"event"});
}

TEST(PrivacyTransportIngest, TooManyRequestsStopsSendingForTheAskedTime) {
    FakeIngest ingest;
    ingest.answer_429(true);
    auto options = ingest_options(ingest);
    auto transport = options.transport_factory->create_transport(options);
    crash::Event event;
    event.message = "test_ok";
    crash::Envelope envelope;
    envelope.add_item(event);
    transport->send_envelope(envelope);
    ASSERT_TRUE(transport->flush(20s));
    transport->send_envelope(envelope);
    transport->send_envelope(envelope);
    ASSERT_TRUE(transport->flush(20s));
    EXPECT_EQ(ingest.received().size(), 1u);
}

// Shutdown is the last thing the program does before the TLS library's own
// exit handler runs; a worker still ending then corrupted the heap.
TEST(PrivacyTransportIngest, ShutdownEndsTheWorkerEvenWithAPostInFlight) {
    FakeIngest ingest;
    ingest.stall(true);
    auto options = ingest_options(ingest);
    auto transport = options.transport_factory->create_transport(options);
    crash::Event event;
    event.message = "test_ok";
    crash::Envelope envelope;
    envelope.add_item(event);
    transport->send_envelope(envelope);
    ASSERT_TRUE(ingest.wait_for_requests(1));
    ASSERT_EQ(test_support::threads_named("crash-send"), 1u);
    EXPECT_FALSE(transport->shutdown(10ms)) << "the stalled post was still in flight";
    EXPECT_EQ(test_support::threads_named("crash-send"), 0u);
}

TEST(PrivacyHttpTransport, OnlyHttpsDsnsNameAnEndpoint) {
    auto dsn = platform::crash_http::parse_dsn("https://key@errors.example.com:8443/prefix/1234");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(platform::crash_http::envelope_endpoint(*dsn), "https://errors.example.com:8443/prefix/api/1234/envelope/");
    for (const char *text : {"http://key@127.0.0.1/1", "https://127.0.0.1/1", "https://key@127.0.0.1/", "not a url"})
        EXPECT_FALSE(platform::crash_http::parse_dsn(text)) << text;
}

// ---- the envelope rebuild without the network ----------------------------------

class RecordingTransport final : public crash::Transport {
public:
    void send_envelope(crash::Envelope envelope) override { sent.push_back(std::move(envelope)); }
    bool flush(std::chrono::milliseconds timeout) override {
        flushed = timeout;
        return flush_answer;
    }
    bool shutdown(std::chrono::milliseconds timeout) override {
        shut = timeout;
        return shutdown_answer;
    }
    std::vector<crash::Envelope> sent;
    bool flush_answer = false, shutdown_answer = true;
    std::chrono::milliseconds flushed{}, shut{};
};

TEST(PrivacyEnvelope, SessionUpdatesLoseWhatIdentifiesTheUser) {
    crash::SessionUpdate session;
    session.sid = "5f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    session.did = "ada@example.org";
    session.ip_address = "203.0.113.7";
    session.user_agent = "Ada's browser";
    session.release = "quillory@4.1.21";
    session.environment = "production";
    crash::Envelope envelope;
    envelope.add_item(session);
    session.environment = "ada-staging";
    envelope.add_item(session);
    session.release = "quillory@4.1.21-dev";
    envelope.add_item(session);
    session.release = "quillory@4.1.21";
    session.sid = "ada@example.org";
    envelope.add_item(session);
    session.sid = "5f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    session.status = "Ada closed the lid";
    envelope.add_item(session);
    auto rebuilt = privacy::sanitize_envelope(envelope);
    ASSERT_TRUE(rebuilt);
    ASSERT_EQ(rebuilt->items().size(), 2u);
    const auto &first = std::get<crash::SessionUpdate>(rebuilt->items()[0]);
    EXPECT_FALSE(first.did || first.ip_address || first.user_agent);
    EXPECT_EQ(first.environment, "production");
    EXPECT_EQ(std::get<crash::SessionUpdate>(rebuilt->items()[1]).environment, "[redacted]");
}

TEST(PrivacyEnvelope, TransactionsAreRebuiltThenEnrichedWithTheConfiguredRelease) {
    crash::Transaction t = transaction_carrying("Ada's evening notes");
    t.name = "transcribe";
    t.op = "dictation.inference";
    t.status = "ok";
    t.release = "quillory@0.0.1";
    t.tags = {{"os", "windows"}, {"command", "transcribe"}, {"secret", "x"}};
    crash::Envelope envelope;
    envelope.add_item(t);
    envelope.add_item(other("attachment", "x"));

    auto rebuilt = privacy::enrich_envelope(envelope, std::string("quillory@4.1.21"), std::string("production"));
    ASSERT_TRUE(rebuilt);
    ASSERT_EQ(rebuilt->items().size(), 1u);
    const auto &out = std::get<crash::Transaction>(rebuilt->items()[0]);
    EXPECT_EQ(out.release, "quillory@4.1.21");
    EXPECT_EQ(out.environment, "production");
    EXPECT_EQ(out.name, "transcribe");
    EXPECT_EQ(out.op, "dictation.inference");
    EXPECT_EQ(out.tags, (crash::Tags{{"os", "linux"}, {"arch", "x86_64"}, {"dist", "x86_64-linux"},
                                     {"command", "transcribe"}, {"telemetry.schema", "v2"}}));
    ASSERT_EQ(out.spans.size(), 1u);
    EXPECT_EQ(out.spans[0], (Json{{"span_id", "00f067aa0ba902b7"}, {"op", "[redacted]"},
                                  {"description", "[redacted]"},
                                  {"data", {{"reason", "[redacted]"}, {"url", "[redacted]"}}}}));

    auto without = privacy::enrich_envelope(envelope, std::nullopt, std::nullopt);
    ASSERT_TRUE(without);
    EXPECT_FALSE(std::get<crash::Transaction>(without->items()[0]).environment);
    EXPECT_FALSE(std::get<crash::Transaction>(without->items()[0]).release);
}

TEST(PrivacyEnvelope, FlushAndShutdownAnswerWhatTheInnerTransportAnswers) {
    auto inner = std::make_shared<RecordingTransport>();
    privacy::PrivacyTransport transport("quillory@4.1.21", std::nullopt, inner);
    EXPECT_FALSE(transport.flush(1234ms));
    EXPECT_EQ(inner->flushed, 1234ms);
    inner->flush_answer = true;
    EXPECT_TRUE(transport.flush(5ms));
    EXPECT_TRUE(transport.shutdown(77ms));
    EXPECT_EQ(inner->shut, 77ms);
    inner->shutdown_answer = false;
    EXPECT_FALSE(transport.shutdown(1ms));

    crash::Envelope empty;
    empty.add_item(other("attachment", "x"));
    transport.send_envelope(empty);
    EXPECT_TRUE(inner->sent.empty());
}

}  // namespace
