// The program's crash-reporting hooks and what the client does with them:
// the traces sampler, the before-send hook, the run's release-health session
// (in memory, and end to end through the privacy transport to a fake HTTPS
// ingest server on 127.0.0.1) and the page's crash-report relay.
#include "main/crash_reporting.h"
#include "observability/privacy/privacy.h"
#include "platform/crash/client.h"
#include "platform/crash_relay/relay.h"
#include "platform/util/uuid.h"

#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "support/test_certificate.h"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace crash = platform::crash;
using crash::Json;
using namespace std::chrono_literals;

// Names are compared whole and with case: "model.loaded", "Model.load" and " model.load" all fall
// to 0.1, as does an empty name. EXPECT_EQ on doubles works because the same literals are expected
// back, with no arithmetic on them.
TEST(TracesSampler, KeyTransactionsByExactNameGetTheHigherRate) {
    const struct {
        const char *name;
        double rate;
    } cases[] = {
        {"model.load", 0.5},          {"auth.callback", 0.5},        {"transcription.run", 0.5},
        {"whisper.inference", 0.5},   {"api.refresh_tokens", 0.5},   {"api.transcribe_cloud", 0.5},
        {"audio.capture.stream_init", 0.5},
        {"model.loaded", 0.1},        {"Model.load", 0.1},           {" model.load", 0.1},
        {"model", 0.1},               {"", 0.1},                     {"command.start_recording", 0.1},
    };
    for (const auto &c : cases) EXPECT_EQ(app_main::traces_sampler({c.name, "op"}), c.rate) << c.name;
}

TEST(TracesSampler, TheClientAsksTheSamplerForEveryTransaction) {
    auto factory = std::make_shared<crash::InMemoryTransportFactory>();
    crash::Options options;
    options.transport_factory = factory;
    options.traces_sample_rate = 1.0;  // superseded by the sampler
    // Declared before the guard, so it outlives the client whose sampler holds a reference to it.
    std::vector<std::string> asked;
    options.traces_sampler = [&asked](const crash::TransactionContext &context) {
        asked.push_back(context.name + "/" + context.op);
        return context.name == "kept" ? 1.0 : 0.0;
    };
    auto guard = crash::init(options);
    auto kept = crash::start_transaction("kept", "task");
    auto dropped = crash::start_transaction("dropped", "task");
    EXPECT_TRUE(kept.is_sampled());
    EXPECT_FALSE(dropped.is_sampled());
    // The sampler is asked once for each transaction, when it starts and before either is
    // finished, and it receives both name and operation.
    EXPECT_EQ(asked, (std::vector<std::string>{"kept/task", "dropped/task"}));
    kept.finish();
    dropped.finish();
    // Finishing a transaction that was not sampled sends nothing, so only "kept" reaches the
    // transport.
    EXPECT_EQ(factory->transport()->size(), 1u);
}

// An exception is added only when a value is given. That choice matters to the session tests,
// where an exception counts as an error even at a lower level. The mechanism stays unset, and
// tests of unhandled errors fill it in themselves.
crash::Event event_with(std::optional<std::string> message, std::optional<std::string> exception_value = {}) {
    crash::Event event;
    event.message = std::move(message);
    if (exception_value) {
        crash::Exception exception;
        exception.type = "Error";
        exception.value = exception_value;
        event.exceptions.push_back(exception);
    }
    return event;
}

// An empty result from before_send means the event is dropped. The phrases are matched inside
// longer text, in the message, the exception value or the log entry. A part of a phrase, such as
// "remove_tray", is not enough, and an event with no text passes.
TEST(BeforeSend, WorthlessMessagesAreDroppedWhereverTheyAppear) {
    EXPECT_FALSE(app_main::before_send(event_with("x remove_tray called but no tray y")));
    EXPECT_FALSE(app_main::before_send(event_with({}, "Error: polish_last_transcription: Nothing to polish yet!")));
    crash::Event logged;
    logged.logentry = "remove_tray called but no tray";
    EXPECT_FALSE(app_main::before_send(logged));
    EXPECT_TRUE(app_main::before_send(event_with("remove_tray")));
    EXPECT_TRUE(app_main::before_send(crash::Event{}));
}

// A page event has its dist replaced even when it brings one, so "2.0" becomes "renderer". For a
// native event only a missing dist is filled in, and an existing one is kept.
TEST(BeforeSend, DistMarksPageEventsAndFillsNativeOnes) {
    crash::Event page;
    page.platform = "javascript";
    page.dist = "2.0";
    EXPECT_EQ(app_main::before_send(page)->dist, "renderer");
    EXPECT_EQ(app_main::before_send(crash::Event{})->dist, "x86_64-linux");
    crash::Event native;
    native.dist = "renderer";
    EXPECT_EQ(app_main::before_send(native)->dist, "renderer");
}

TEST(AttachStacktrace, EventsWithoutAnExceptionCarryTheReportingThreadThroughTheFilter) {
    auto factory = std::make_shared<crash::InMemoryTransportFactory>();
    crash::Options options;
    options.attach_stacktrace = true;
    options.before_send = app_main::before_send;
    options.transport_factory = factory;
    auto guard = crash::init(options);
    // No exception is attached, so the client adds the calling thread's stack. The event then
    // passes before_send, which must leave that stack in place.
    crash::capture_message("with a stack", crash::Level::warning);
    crash::capture_event(event_with("an event of its own", "with its exception"));
    const auto sent = factory->transport()->envelopes();
    ASSERT_EQ(sent.size(), 2u);

    // No release or session tracking is set here, so no session item is expected beside the event,
    // and envelopes arrive in the order of the two captures.
    const auto &message = std::get<crash::Event>(sent[0].items()[0]);
    ASSERT_TRUE(message.threads);
    const Json &thread = message.threads->at("values").at(0);
    EXPECT_EQ(thread.at("current"), true);
    EXPECT_TRUE(thread.at("id").is_number());
    const Json &frames = thread.at("stacktrace").at("frames");
    ASSERT_GT(frames.size(), 2u);
    for (const Json &frame : frames) {
        // ASSERT stops the test before the lookup on the next line, which on a const JSON object
        // requires the key to exist.
        ASSERT_TRUE(frame.contains("instruction_addr")) << frame.dump();
        EXPECT_TRUE(frame["instruction_addr"].get<std::string>().starts_with("0x"));
    }
    EXPECT_FALSE(std::get<crash::Event>(sent[1].items()[0]).threads) << "an exception has its own stack";
}

// The session as the client keeps it, with an in-memory transport.
class Session : public ::testing::Test {
protected:
    // The caller must hold the returned guard for as long as the client should run; its
    // destruction ends the session. Release and tracking are both set because a session needs
    // both.
    crash::ClientGuard start() {
        crash::Options options;
        options.release = "quillory@4.1.21";
        options.environment = "production";
        options.auto_session_tracking = true;
        options.transport_factory = factory_;
        return crash::init(options);
    }

    // Session updates sent so far, in order.
    std::vector<crash::SessionUpdate> sent_sessions() const {
        std::vector<crash::SessionUpdate> out;
        for (const auto &envelope : factory_->transport()->envelopes())
            for (const auto &item : envelope.items())
                if (const auto *session = std::get_if<crash::SessionUpdate>(&item)) out.push_back(*session);
        return out;
    }

    // Shared with the client through the options, so the transport can still be read after the
    // guard is gone, which is when the final session update is there.
    std::shared_ptr<crash::InMemoryTransportFactory> factory_ = std::make_shared<crash::InMemoryTransportFactory>();
};

TEST_F(Session, StartsWithTheClientCountsErrorsAndExitsWithTheGuard) {
    {
        // The inner scope ends the client before the updates are counted, because the "exited"
        // update is sent only when the guard goes.
        auto guard = start();
        const auto running = crash::current_session();
        ASSERT_TRUE(running);
        EXPECT_TRUE(running->init);
        EXPECT_EQ(running->status, "ok");
        EXPECT_EQ(factory_->transport()->size(), 0u) << "the start waits for the first envelope";

        crash::capture_message("informational", crash::Level::info);
        auto first = factory_->transport()->envelopes();
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(first[0].items().size(), 2u) << "the pending start rides with the event";

        crash::capture_message("a failure", crash::Level::error);
        crash::capture_message("still informational", crash::Level::info);
        // The error before this sent an event with a session update. The informational message
        // leaves the error count at 1, so its envelope holds the event alone.
        EXPECT_EQ(factory_->transport()->envelopes().back().items().size(), 1u) << "nothing changed";
        crash::Event handled = event_with("boom", "handled");
        // The level is below error, so only the attached exception can raise the count to 2.
        handled.level = crash::Level::warning;
        crash::capture_event(handled);
        EXPECT_TRUE(crash::flush(1s));
    }
    const auto sessions = sent_sessions();
    // The four updates are the start with 0 errors, the count of 1 after the failure, the count of
    // 2 after the handled exception, and the exit.
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_TRUE(sessions[0].init);
    EXPECT_EQ(sessions[0].errors, 0u);
    EXPECT_FALSE(sessions[1].init);
    EXPECT_EQ(sessions[1].errors, 1u);
    EXPECT_EQ(sessions[2].errors, 2u) << "an exception counts whatever its level";
    EXPECT_EQ(sessions[3].status, "exited");
    EXPECT_TRUE(sessions[3].duration.has_value());
    for (const auto &s : sessions) {
        EXPECT_EQ(s.sid, sessions[0].sid);
        EXPECT_EQ(s.release, "quillory@4.1.21");
        // Comparing addresses picks out the last element, which works because s is a reference
        // into the vector and not a copy. Only that update may say "exited".
        EXPECT_EQ(s.status == "exited", &s == &sessions.back());
    }
}

TEST_F(Session, AnUnhandledExceptionEndsItAsCrashedForGood) {
    {
        auto guard = start();
        crash::Event crash_event = event_with("terminate", "std::runtime_error");
        // The second field is the handled flag. False marks the exception as unhandled, and this
        // is what turns the session to "crashed".
        crash_event.exceptions[0].mechanism = crash::Mechanism{"panic", false};
        crash::capture_event(crash_event);
        // Neither this error, nor the explicit end, nor the guard's destruction may send another
        // update once the session has crashed: the final status stays and the error count remains
        // 1.
        crash::capture_message("after the crash", crash::Level::error);
        crash::end_session("exited");
    }
    const auto sessions = sent_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].init) << "never sent before: this is also its start";
    EXPECT_EQ(sessions[0].status, "crashed");
    EXPECT_EQ(sessions[0].errors, 1u);
}

TEST_F(Session, ThePagesUnhandledErrorsCountButDoNotEndTheRun) {
    {
        auto guard = start();
        crash::Envelope page;
        crash::Event page_error = event_with("TypeError", "TypeError");
        // The same unhandled flag as in a native crash, but it arrives in an envelope handed over
        // by the page, so it only raises the error count.
        page_error.exceptions[0].mechanism = crash::Mechanism{"onunhandledrejection", false};
        page.add_item(page_error);
        // The page's own crash library keeps a session too; the run has one.
        crash::SessionUpdate page_session;
        page_session.sid = platform::util::Uuid::new_v4().to_string();
        page_session.status = "crashed";
        page_session.release = "quillory@4.1.21";
        page.add_item(page_session);
        crash::capture_envelope(page);
        const auto running = crash::current_session();
        ASSERT_TRUE(running);
        EXPECT_EQ(running->status, "ok");
    }
    const auto sessions = sent_sessions();
    // Two updates leave no room for the page's own session: one is the run's start, carrying the
    // page error as its first, and the other is its normal exit. Both bear the same session id.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].errors, 1u);
    EXPECT_EQ(sessions[0].status, "ok");
    EXPECT_EQ(sessions[1].status, "exited");
    EXPECT_EQ(sessions[1].sid, sessions[0].sid);
}

// The options are changed step by step: first tracking without a release, then a release with the
// session discarded, then tracking off. An error captured afterwards must not bring a session
// back, and the guard's end must not send one.
TEST_F(Session, NoReleaseTrackingOffOrDiscardedMeansNoSession) {
    crash::Options options;
    options.auto_session_tracking = true;
    options.transport_factory = factory_;
    {
        auto guard = crash::init(options);
        EXPECT_FALSE(crash::current_session());
    }
    options.release = "quillory@4.1.21";
    {
        auto guard = crash::init(options);
        crash::discard_session();
        crash::capture_message("x", crash::Level::error);
        EXPECT_FALSE(crash::current_session());
    }
    options.auto_session_tracking = false;
    {
        auto guard = crash::init(options);
        crash::capture_message("x", crash::Level::error);
        EXPECT_FALSE(crash::current_session());
    }
    EXPECT_TRUE(sent_sessions().empty());
}

// The whole way out: the client, the privacy transport and the HTTPS
// transport, to a fake ingest server over TLS on 127.0.0.1.
TEST(SessionIngest, UpdatesLeaveFilteredThroughThePrivacyTransport) {
    test_support::FakeServer server(true);
    server.on("POST", "/api/42/envelope/",
              [](const test_support::RecordedRequest &) { return test_support::Reply::json(R"({"id":"x"})"); });
    {
        crash::Options options;
        // The DSN's path is the project number, from which the client forms the /api/42/envelope/
        // address served above.
        options.dsn = "https://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42";
        options.release = "quillory@4.1.21";
        // Not a value the policy knows: it must not leave as it is.
        options.environment = "ada-laptop-home";
        options.auto_session_tracking = true;
        options.before_send = app_main::before_send;
        options.transport_factory = std::make_shared<observability::privacy::PrivacyTransportFactory>(
            test_support::test_certificate().certificate.string());
        auto guard = crash::init(options);
        // The guard goes at the end of this block, and the requests are read straight after it
        // with no wait, so the client must have delivered everything by then.
        crash::capture_message("Dear Margaret, the biopsy results came back clear", crash::Level::error);
    }
    std::vector<crash::SessionUpdate> sessions;
    std::string bodies;
    for (const auto &request : server.requests()) {
        // The raw bodies are kept beside the parsed sessions, so the searches at the end cover
        // events and envelope headers too, not only the fields checked one by one.
        bodies += request.body;
        auto envelope = crash::parse_envelope(request.body);
        ASSERT_TRUE(envelope) << request.body;
        for (const auto &item : envelope->items())
            if (const auto *session = std::get_if<crash::SessionUpdate>(&item)) sessions.push_back(*session);
    }
    ASSERT_EQ(sessions.size(), 2u) << bodies;
    EXPECT_TRUE(sessions[0].init);
    EXPECT_EQ(sessions[0].status, "ok");
    // The first thing captured is already an error, so the start and the first count share one
    // update: init is true and errors is 1.
    EXPECT_EQ(sessions[0].errors, 1u);
    EXPECT_EQ(sessions[1].status, "exited");
    for (const auto &s : sessions) {
        EXPECT_EQ(s.release, "quillory@4.1.21");
        // The unknown environment is replaced, while the release in the line above passes
        // unchanged.
        EXPECT_EQ(s.environment, "[redacted]");
        EXPECT_FALSE(s.did || s.ip_address || s.user_agent);
    }
    EXPECT_EQ(bodies.find("ada-laptop-home"), std::string::npos);
    EXPECT_EQ(bodies.find("Margaret"), std::string::npos);
}

[[noreturn]] void throw_past_everyone() noexcept(false) { throw std::runtime_error("Dear Margaret, unhandled"); }

// An exception nobody catches is the program's crash: a child process with
// the client running lets one escape, and the report with its crashed
// session reaches the ingest server, filtered, before the process aborts.
TEST(UncaughtException, IsReportedAsACrashBeforeTheProcessAborts) {
    test_support::FakeServer server(true);
    server.on("POST", "/api/42/envelope/",
              [](const test_support::RecordedRequest &) { return test_support::Reply::json(R"({"id":"x"})"); });
    // The server runs before the fork, so the child knows its port. The child gets only the
    // forking thread, which is why the client is started after this, in the child, while the
    // parent's server goes on answering.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20);
        crash::Options options;
        options.dsn = "https://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42";
        options.release = "quillory@4.1.21";
        options.environment = "production";
        options.auto_session_tracking = true;
        options.before_send = app_main::before_send;
        options.transport_factory = std::make_shared<observability::privacy::PrivacyTransportFactory>(
            test_support::test_certificate().certificate.string());
        static crash::ClientGuard guard = crash::init(options);
        // The throw happens in a thread of its own because GoogleTest can catch what escapes a
        // test body. Nothing stands above this lambda, so the exception reaches std::terminate.
        // Should the child survive, _exit ends it without running the remaining tests, and the
        // signal check below fails.
        std::thread([] { throw_past_everyone(); }).join();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // SIGABRT is the end that std::terminate brings. If the report hung, the alarm would end the
    // child with SIGALRM after 20 seconds, and this check would tell the difference.
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    const auto requests = server.requests();
    // The event and the crashed session must share one envelope: the abort leaves no later moment
    // to send a second.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body.find("Margaret"), std::string::npos);
    auto envelope = crash::parse_envelope(requests[0].body);
    ASSERT_TRUE(envelope) << requests[0].body;
    ASSERT_EQ(envelope->items().size(), 2u);
    const auto &event = std::get<crash::Event>(envelope->items()[0]);
    EXPECT_EQ(event.level, crash::Level::fatal);
    ASSERT_EQ(event.exceptions.size(), 1u);
    ASSERT_TRUE(event.exceptions[0].mechanism);
    EXPECT_EQ(event.exceptions[0].mechanism->handled, false);
    const auto &session = std::get<crash::SessionUpdate>(envelope->items()[1]);
    EXPECT_EQ(session.status, "crashed");
    EXPECT_EQ(session.errors, 1u);
}

// The relay's commands, as the shell plug-in calls them.
class Relay : public ::testing::Test {
protected:
    // Session tracking stays off, so the envelopes counted in these tests hold only events.
    void SetUp() override {
        crash::Options options;
        options.release = "quillory@4.1.21";
        options.environment = "production";
        options.before_send = app_main::before_send;
        options.before_breadcrumb = observability::privacy::sanitize_breadcrumb;
        options.transport_factory = factory_;
        guard_ = crash::init(options);
    }

    std::shared_ptr<crash::InMemoryTransportFactory> factory_ = std::make_shared<crash::InMemoryTransportFactory>();
    // Keeps the client running for the whole test. It is declared after the factory and so
    // destroyed before it.
    crash::ClientGuard guard_;
};

TEST_F(Relay, PageEnvelopesPassTheNativeHooks) {
    crash::Envelope page;
    crash::Event page_event;
    page_event.event_id = std::string(32, 'a');
    page_event.platform = "javascript";
    page_event.dist = "2.0";
    page_event.message = "TypeError in settings screen";
    page.add_item(page_event);
    crash::Event worthless = page_event;
    worthless.event_id = std::string(32, 'b');
    worthless.message = "remove_tray called but no tray";
    page.add_item(worthless);
    // The envelope is passed as serialized text, so the relay has to parse it before the hooks can
    // see its events.
    ASSERT_TRUE(platform::crash_relay::relay_envelope({{"envelope", page.serialize()}}));

    const auto sent = factory_->transport()->envelopes();
    ASSERT_EQ(sent.size(), 1u);
    // Dropping one event must not take the rest of its envelope with it.
    ASSERT_EQ(sent[0].items().size(), 1u) << "the worthless event is dropped";
    const auto &event = std::get<crash::Event>(sent[0].items()[0]);
    EXPECT_EQ(event.dist, "renderer");
    // The page event carried no release, so this one comes from the native client's options.
    EXPECT_EQ(event.release, "quillory@4.1.21");
    EXPECT_NE(event.message, "TypeError in settings screen") << "the privacy filter ran";
}

TEST_F(Relay, BreadcrumbsJoinTheNativeScopeFiltered) {
    ASSERT_TRUE(platform::crash_relay::relay_breadcrumb(
        {{"breadcrumb", {{"category", "ui"}, {"message", "call Dr Okafor"}, {"level", "warning"}, {"timestamp", 1.7e9}}}}));
    // Relaying a breadcrumb sends nothing by itself. It waits in the scope and leaves with the
    // next event, which this call supplies.
    crash::capture_message("native", crash::Level::error);
    const auto sent = factory_->transport()->envelopes();
    ASSERT_EQ(sent.size(), 1u);
    const auto &event = std::get<crash::Event>(sent[0].items()[0]);
    ASSERT_EQ(event.breadcrumbs.size(), 1u);
    EXPECT_EQ(event.breadcrumbs[0].level, crash::Level::warning);
    EXPECT_EQ(event.breadcrumbs[0].message, "[redacted]");
}

TEST_F(Relay, MalformedCallsAreRefusedWithAText) {
    // The three ways to fail, in order: the key is missing, its value is not a string, and the
    // string does not parse.
    const Json cases[] = {
        Json::object(),
        {{"envelope", 42}},
        {{"envelope", "not an envelope"}},
    };
    for (const auto &args : cases) {
        const auto answer = platform::crash_relay::relay_envelope(args);
        ASSERT_FALSE(answer) << args.dump();
        EXPECT_FALSE(answer.error().empty());
    }
    EXPECT_FALSE(platform::crash_relay::relay_breadcrumb({{"breadcrumb", "text"}}));
    // A breadcrumb object is still refused when its level is not a known name, rather than being
    // given some default.
    EXPECT_FALSE(platform::crash_relay::relay_breadcrumb({{"breadcrumb", {{"level", "loud"}}}}));
    // A refused call must leave nothing behind in the transport.
    EXPECT_EQ(factory_->transport()->size(), 0u);
}

}  // namespace
