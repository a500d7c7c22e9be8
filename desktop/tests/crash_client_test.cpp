// The in-house crash-reporting client: scopes, breadcrumb ring, events,
// transactions and envelopes, with the in-memory transport standing in for
// the network (the real transport is the privacy filter's).
#include "platform/crash/client.h"

#include <gtest/gtest.h>

#include <thread>

namespace crash = platform::crash;
using crash::Json;
using crash::Level;

namespace {

// Holds the running client for one test. The struct keeps its own reference to the factory, so a
// test can read what the transport took in. Members go in reverse order, so the guard is destroyed
// before that reference is dropped.
struct Reporting {
    std::shared_ptr<crash::InMemoryTransportFactory> factory = std::make_shared<crash::InMemoryTransportFactory>();
    crash::ClientGuard guard;

    explicit Reporting(crash::Options options = {}) {
        options.transport_factory = factory;
        // Release and environment are filled in where the caller left them unset, while the
        // transport factory above is replaced whatever the caller passed. Tests compare against
        // this literal release.
        if (!options.release) options.release = "quillory@4.1.21";
        if (!options.environment) options.environment = "production";
        guard = crash::init(std::move(options));
    }

    // Walks the envelopes in the order the transport holds them and copies out the events, passing
    // over other item kinds such as transactions. Tests index the result by order of capture.
    std::vector<crash::Event> events() const {
        std::vector<crash::Event> out;
        for (const auto &envelope : factory->transport()->envelopes())
            for (const auto &item : envelope.items())
                if (const auto *event = std::get_if<crash::Event>(&item)) out.push_back(*event);
        return out;
    }
};

crash::Breadcrumb crumb(std::string message) {
    crash::Breadcrumb b;
    b.timestamp = crash::now();
    b.type = "default";
    b.message = std::move(message);
    return b;
}

}  // namespace

TEST(CrashClient, DoesNothingWhileNotStarted) {
    // Has to run before the Reporting below is built, because it checks the state with no client
    // started.
    EXPECT_FALSE(crash::is_enabled());
    bool ran = false;
    // Both callbacks set the same flag, so the check fails if either the scope setup or the body
    // runs.
    crash::with_scope([&](crash::Scope &) { ran = true; }, [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(crash::capture_message("lost", Level::error), std::nullopt);
    crash::add_breadcrumb(crumb("lost"));

    Reporting reporting;
    crash::capture_message("first", Level::error);
    const auto events = reporting.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].breadcrumbs.empty());  // nothing from before the start survives
}

TEST(CrashClient, TemporaryScopeTagsReachOneEventOnly) {
    Reporting reporting;
    // Set on the lasting scope, outside with_scope. The first event must still carry this tag
    // beside the temporary scope's own.
    crash::configure_scope([](crash::Scope &s) { s.set_tag("app.area", "tray"); });
    crash::with_scope(
        [](crash::Scope &s) {
            s.set_tag("command", "logout");
            s.set_extra("platform.os", "linux");
            s.set_level(Level::warning);
        },
        [] { crash::capture_message("one", Level::error); });
    // Captured after with_scope has returned, so it shows whether the temporary tag, extra or
    // level leaked: this event must keep its own info level.
    crash::capture_message("two", Level::info);

    const auto events = reporting.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].tags.at("command"), "logout");
    EXPECT_EQ(events[0].tags.at("app.area"), "tray");
    EXPECT_EQ(events[0].extra.at("platform.os"), "linux");
    EXPECT_EQ(events[0].level, Level::warning);  // the scope's level wins
    EXPECT_EQ(events[0].release, "quillory@4.1.21");
    EXPECT_EQ(events[0].event_id.size(), 32u);
    EXPECT_FALSE(events[1].tags.contains("command"));
    EXPECT_FALSE(events[1].extra.contains("platform.os"));
    EXPECT_EQ(events[1].level, Level::info);
}

TEST(CrashClient, TemporaryScopesOfConcurrentThreadsStayApart) {
    Reporting reporting;
    // Each thread uses its name both as tag and as message, so an event that picked up the other
    // thread's scope shows a mismatch between the two.
    auto report = [](std::string name) {
        for (int i = 0; i < 200; ++i)
            crash::with_scope([&](crash::Scope &s) { s.set_tag("command", name); },
                              [&] { crash::capture_message(name, Level::error); });
    };
    std::thread a(report, "a"), b(report, "b");
    // Both joins come before the events are read; otherwise the count of 400 (2 threads times 200
    // rounds) could be taken too early.
    a.join();
    b.join();
    const auto events = reporting.events();
    ASSERT_EQ(events.size(), 400u);
    // The threads' events may interleave in any order, so each event is checked against itself and
    // not by index.
    for (const auto &event : events) EXPECT_EQ(event.tags.at("command"), *event.message);
}

TEST(CrashClient, BreadcrumbRingKeepsTheNewestAndHooksMayDiscard) {
    crash::Options options;
    options.max_breadcrumbs = 3;
    // A discarded breadcrumb must not take a slot. With room for 3, the sequence 1, 2, secret, 3,
    // 4 loses "secret" here and then "1" to the newer "4", leaving 2, 3, 4. Had "secret" been
    // stored, "2" would have been pushed out as well.
    options.before_breadcrumb = [](crash::Breadcrumb b) -> std::optional<crash::Breadcrumb> {
        if (b.message == "secret") return std::nullopt;
        return b;
    };
    // Returning nullopt drops the event, and capture_message then returns nullopt too. Other
    // events go out with the fingerprint set here.
    options.before_send = [](crash::Event e) -> std::optional<crash::Event> {
        if (e.message == "drop me") return std::nullopt;
        e.fingerprint = std::vector<std::string>{"mic_no_samples"};
        return e;
    };
    Reporting reporting(options);
    for (const char *m : {"1", "2", "secret", "3", "4"}) crash::add_breadcrumb(crumb(m));
    EXPECT_EQ(crash::capture_message("drop me", Level::error), std::nullopt);
    crash::capture_message("kept", Level::error);

    const auto events = reporting.events();
    ASSERT_EQ(events.size(), 1u);
    std::vector<std::string> messages;
    for (const auto &b : events[0].breadcrumbs) messages.push_back(*b.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(events[0].fingerprint, std::vector<std::string>{"mic_no_samples"});
}

TEST(CrashClient, TransactionsFollowTheSampleRate) {
    {
        // No sample rate is given here, and the default must send nothing. The block ends this
        // client before the next one starts.
        Reporting unsampled;
        auto t = crash::start_transaction("logout", "command");
        t.finish();
        EXPECT_EQ(unsampled.factory->transport()->size(), 0u);
    }
    crash::Options options;
    options.traces_sample_rate = 1.0;
    Reporting reporting(options);
    auto t = crash::start_transaction("refresh_tokens", "command");
    t.set_tag("diagnostic.code", "auth.credentials_missing");
    t.set_status("unauthenticated");
    // The end is computed from the recorded start, so the duration checked below is 1.5 seconds
    // however long the test takes.
    t.finish_at(t.record().start_timestamp + std::chrono::milliseconds(1500));
    t.finish();  // a second finish sends nothing

    const auto envelopes = reporting.factory->transport()->envelopes();
    ASSERT_EQ(envelopes.size(), 1u);
    // The payload follows header lines, so parsing starts at the last place where an object opens
    // with "contexts". This relies on that being the payload's first key: with another key ahead
    // of it, rfind finds nothing and substr throws.
    const Json json = Json::parse(envelopes[0].serialize().substr(envelopes[0].serialize().rfind("{\"contexts\"")));
    EXPECT_EQ(json["type"], "transaction");
    EXPECT_EQ(json["transaction"], "refresh_tokens");
    EXPECT_EQ(json["contexts"]["trace"]["op"], "command");
    EXPECT_EQ(json["contexts"]["trace"]["status"], "unauthenticated");
    EXPECT_EQ(json["contexts"]["trace"]["trace_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(json["contexts"]["trace"]["span_id"].get<std::string>().size(), 16u);
    EXPECT_EQ(json["tags"]["diagnostic.code"], "auth.credentials_missing");
    EXPECT_EQ(json["release"], "quillory@4.1.21");
    EXPECT_DOUBLE_EQ(json["timestamp"].get<double>() - json["start_timestamp"].get<double>(), 1.5);
}

TEST(CrashEnvelope, WireFormRoundTripsEveryItemKind) {
    crash::Event event;
    event.event_id = "0123456789abcdef0123456789abcdef";
    event.timestamp = crash::from_timestamp(1700000000.25);
    event.level = Level::warning;
    // The line break must be escaped inside the JSON payload, since the wire form itself is split
    // into lines.
    event.message = "storage.full\nsecond line";
    event.tags = {{"ux.failure_kind", "storage.full"}};
    event.extra = {{"app.version", "4.1.21"}};
    event.breadcrumbs.push_back(crumb("step"));
    event.exceptions.push_back({"TypeError", "boom", crash::Mechanism{"generic", false}, std::nullopt});
    crash::SessionUpdate session;
    session.sid = "s";
    session.did = "someone";
    session.release = "quillory@4.1.21";
    session.started = event.timestamp;

    crash::Envelope envelope;
    envelope.add_item(event);
    envelope.add_item(session);
    // This payload holds a raw line break, so a reader that stopped at the first one would lose
    // "line two".
    envelope.add_item(crash::OtherItem{"attachment", {{"filename", "a.txt"}}, "line one\nline two"});
    const std::string wire = envelope.serialize();
    EXPECT_EQ(wire.substr(0, wire.find('\n')), R"({"event_id":"0123456789abcdef0123456789abcdef"})");

    auto parsed = crash::parse_envelope(wire);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->items().size(), 3u);
    const auto &back = std::get<crash::Event>(parsed->items()[0]);
    // Compared through their JSON, so the check covers the fields that to_json writes.
    EXPECT_EQ(crash::to_json(back), crash::to_json(event));
    EXPECT_EQ(std::get<crash::SessionUpdate>(parsed->items()[1]).did, "someone");
    const auto &other = std::get<crash::OtherItem>(parsed->items()[2]);
    EXPECT_EQ(other.type, "attachment");
    EXPECT_EQ(other.payload, "line one\nline two");
    EXPECT_EQ(other.headers["filename"], "a.txt");
    EXPECT_EQ(parsed->serialize(), wire);
}

TEST(CrashRecords, ReadingRefusesMembersOfTheWrongShape) {
    // The unchanged record must be accepted first; each refusal below then comes from the one
    // member replaced.
    const Json good = crash::to_json(crumb("ok"));
    EXPECT_TRUE(crash::breadcrumb_from_json(good));
    for (auto [key, value] : std::vector<std::pair<std::string, Json>>{
             {"level", "[redacted]"}, {"message", 5}, {"data", Json::array()}, {"timestamp", "yesterday"},
             // Beyond the years a clock time holds: refused, never wrapped to another year.
             {"timestamp", 1e11}, {"timestamp", 1e300}, {"timestamp", -1e11}}) {
        // A fresh copy for each row keeps an earlier wrong value from causing a later refusal.
        Json bad = good;
        bad[key] = value;
        EXPECT_FALSE(crash::breadcrumb_from_json(bad)) << key;
    }
    EXPECT_FALSE(crash::breadcrumb_from_json(Json::array()));
    EXPECT_FALSE(crash::event_from_json(Json{{"tags", {{"a", Json::object()}}}}));
    // A number as a tag value is accepted and turned into text, unlike the object refused above.
    EXPECT_EQ(crash::event_from_json(Json{{"tags", {{"n", 3}}}})->tags.at("n"), "3");
    EXPECT_FALSE(crash::transaction_from_json(Json{{"start_timestamp", 1.0}}));  // no trace context
}

TEST(CrashRecords, TimesAreReadAsSecondsOrAsRfc3339Text) {
    // Both ids have the full length, 32 and 16 characters, so the outcomes below turn on the
    // times.
    const Json trace = {{"trace", {{"trace_id", std::string(32, 'a')}, {"span_id", std::string(16, 'b')}}}};
    // One time is given as a number and one as text: 00:03:20.250 is 3 * 60 + 20.25 = 200.25
    // seconds after the epoch. Both fractions are exact in binary, so plain equality works.
    auto transaction = crash::transaction_from_json(
        Json{{"start_timestamp", 100.5}, {"timestamp", "1970-01-01T00:03:20.250Z"}, {"contexts", trace}});
    ASSERT_TRUE(transaction) << transaction.error();
    EXPECT_EQ(crash::to_timestamp(transaction->start_timestamp), 100.5);
    EXPECT_EQ(crash::to_timestamp(transaction->timestamp), 200.25);
    // Hour 25 must be refused, not carried over into the next day.
    EXPECT_FALSE(crash::transaction_from_json(
        Json{{"start_timestamp", 100.5}, {"timestamp", "1970-01-01T25:00:00Z"}, {"contexts", trace}}));
}
