// The HTTP layer and the shared API clients against a real HTTP(S) server on
// 127.0.0.1: bodies, headers, redirects, the failure kinds, the overall
// time-out on a manual clock, the test authority beside the system's roots,
// and the once-per-profile clients with their build failure.
#include "application/http.h"
#include "observability/app_headers.h"
#include "observability/reports.h"
#include "platform/http/client.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/test_certificate.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace http = platform::http;
namespace rt = platform::runtime;
using test_support::FakeServer;
using test_support::Reply;

// Runs the coroutine on the process runtime and blocks the test thread until it ends. The error
// checked here is a failure of the task itself; transport errors travel inside the returned value,
// so a refused connection still passes this check.
template <class T>
auto run(asio::awaitable<T> task) {
    auto result = rt::block_on(rt::process_runtime(), std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error();
    return std::move(*result);
}

// The two stages of one request, kept apart so that a test can tell a failure before the response
// head from one while the body is read. The body says something about the transfer only when the
// head holds a value.
struct Exchange {
    std::expected<http::ResponseHead, http::TransportError> head;
    std::expected<std::string, http::TransportError> body;
};

// Client and request are taken by value because the coroutine frame has to own them: the time-out
// tests spawn this and carry on while it is suspended, when a reference to the caller's temporary
// request would dangle.
asio::awaitable<Exchange> exchange(http::Client client, http::Request request) {
    auto response = client.send(std::move(request));
    // Named results: g++ 12 mishandles awaits inside a braced initialiser.
    auto head = co_await response.head();
    // The body starts out as an error because a default std::expected would hold an empty string,
    // and a request that never got a head would then look like a successful empty reply.
    Exchange out{std::move(head), std::unexpected(http::TransportError{})};
    // Only a transport failure skips the body. The status is not looked at, so a 302 has its body
    // read like a 200.
    if (out.head) {
        auto body = co_await response.read_all();
        out.body = std::move(body);
    }
    co_return out;
}

// Each call builds a separate client. Tests that compare connections therefore build once and pass
// the same client to every exchange.
http::Client build(http::ClientOptions options = {}) {
    auto client = http::Client::build(std::move(options));
    EXPECT_TRUE(client) << client.error();
    return *client;
}

// The overrides cleared here are set through free functions and outlast a single test, so one left
// behind would change the clients that later tests build. GoogleTest runs TearDown even when a
// fatal assertion ends the test body early.
class HttpLayer : public ::testing::Test {
protected:
    void TearDown() override {
        http::testing::set_extra_ca(std::nullopt);
        http::testing::set_build_failure(std::nullopt);
        // The clock is a local of the test body and is already destroyed when this runs, so the
        // pointer to it must not stay behind.
        application::http::testing::set_clock(nullptr);
    }
};

TEST_F(HttpLayer, JsonAndFormBodiesArriveWithTheClientsHeaders) {
    FakeServer server;
    server.script("POST", "/json", Reply::json(R"({"ok":true})"));
    server.script("POST", "/form", Reply::json("{}"));
    auto client = build({.user_agent = "Quillory/test (probe)", .default_headers = {{"x-app-name", "quillory"}}});

    auto request = http::Request::post_json(server.base_url() + "/json", R"({"text":"a","mode":"standard"})");
    request.bearer_token = "secret-token";
    request.headers.emplace_back("Accept", "application/json");
    // Waits for the whole reply before the form is posted. Two overlapping requests could not
    // share a connection, which the port comparison at the end relies on.
    const auto json = run(exchange(client, std::move(request)));
    ASSERT_TRUE(json.head);
    EXPECT_EQ(json.head->status, 200);
    EXPECT_EQ(*json.body, R"({"ok":true})");

    // The explicit length of 6 carries the NUL and the byte after it; built from the bare literal,
    // the string would end after the 4 bytes of RIFF. This shows that file parts are sent as
    // binary data.
    http::Form form{{"audio", std::string("RIFF\0\x01", 6), "audio.wav", "audio/wav"},
                    {"language", "zh", std::nullopt, std::nullopt},
                    {"keywords", R"(["Quillory"])", std::nullopt, std::nullopt}};
    run(exchange(client, http::Request::post_form(server.base_url() + "/form", form)));

    const auto requests = server.requests();
    // Fatal on a mismatch, because the checks below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"text":"a","mode":"standard"})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("user-agent"), "Quillory/test (probe)");
    EXPECT_EQ(requests[0].header("x-app-name"), "quillory");
    EXPECT_EQ(requests[1].part_names(), (std::vector<std::string>{"audio", "language", "keywords"}));
    EXPECT_EQ(requests[1].parts[0].content, std::string("RIFF\0\x01", 6));
    EXPECT_EQ(requests[1].parts[0].file_name, "audio.wav");
    EXPECT_EQ(requests[1].parts[0].content_type, "audio/wav");
    EXPECT_EQ(requests[1].parts[1].file_name, std::nullopt);
    // The JSON array has to arrive as one text value, not be split into a part for each keyword.
    EXPECT_EQ(requests[1].part_values("keywords"), std::vector<std::string>{R"(["Quillory"])"});
    // The second request went over the connection the first one left open.
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

TEST_F(HttpLayer, RedirectComesBackAsItIsAndHeadersMatchAnyCase) {
    FakeServer server;
    Reply moved = Reply::json("{}", 302);
    moved.headers = {{"Location", "/elsewhere"}, {"X-Quillory-Model", "whisper-large-v3-turbo"}};
    server.script("GET", "/moved", moved);
    // The target of the redirect is never scripted. A client that followed it would send a second
    // request, which the count of 1 below rules out.
    const auto got = run(exchange(build({.follow_redirects = false}), http::Request::get(server.base_url() + "/moved")));
    ASSERT_TRUE(got.head);
    EXPECT_EQ(got.head->status, 302);
    EXPECT_EQ(got.head->header("x-quillory-model"), "whisper-large-v3-turbo");
    EXPECT_EQ(got.head->header("LOCATION"), "/elsewhere");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpLayer, FailuresAreSortedByKind) {
    FakeServer server;
    Reply cut = Reply::json(std::string(100, 'x'));
    cut.drop = true;
    server.script("GET", "/cut", cut);
    // No extra authority is set in this test, so the certificate of this server has to be refused.
    FakeServer tls(true);
    tls.script("GET", "/ok", Reply::json("{}"));

    // The flag in_body says which half of the exchange must hold the error: true means the head
    // arrived and reading the body failed, false means there was no head at all.
    struct Case {
        const char *name;
        std::string url;
        http::TransportErrorKind kind;
        bool in_body;
    };
    // A refused port and a refused certificate both fail while the connection is being made, so
    // they share a kind. The malformed URL has a port far above 65535, the highest possible, and
    // so fails as a request before anything is sent.
    const Case cases[] = {
        {"refused port", "http://127.0.0.1:" + std::to_string(FakeServer::unused_port()) + "/",
         http::TransportErrorKind::Connect, false},
        {"untrusted certificate", tls.base_url() + "/ok", http::TransportErrorKind::Connect, false},
        {"malformed URL", "http://127.0.0.1:99999999/", http::TransportErrorKind::Request, false},
        {"unsupported scheme", "ftp://127.0.0.1/", http::TransportErrorKind::Request, false},
        {"body cut short", server.base_url() + "/cut", http::TransportErrorKind::Other, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = run(exchange(build(), http::Request::get(c.url)));
        const auto &error = c.in_body ? got.body.error() : got.head.error();
        ASSERT_EQ(c.in_body, got.head.has_value());
        EXPECT_EQ(error.kind, c.kind) << error.text;
        EXPECT_FALSE(error.causes.empty());
        EXPECT_FALSE(error.text.empty());
    }
}

TEST_F(HttpLayer, OverallTimeOutRunsOnTheClientsClockAndAbandonsTheRequest) {
    FakeServer server;
    Reply slow = Reply::json("{}");
    slow.delay = std::chrono::seconds(30);  // cut short when the server stops
    server.script("POST", "/slow", slow);
    // Declared before the client, so that it outlives the client that was given its address.
    rt::ManualClock clock;
    auto client = build({.overall_timeout = std::chrono::seconds(60), .clock = &clock});

    // Spawned instead of run, because the test thread has to stay free to move the clock while the
    // request is pending.
    auto pending = rt::spawn(rt::process_runtime(),
                             exchange(client, http::Request::post_json(server.base_url() + "/slow", "{}")));
    ASSERT_TRUE(server.wait_for_requests(1));
    // The clock may move only once the time-out is waiting on it. Advanced earlier, the 60 seconds
    // could be counted from a later start and the two steps below would not reach the end.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // One second short of the limit, so the request must still be pending; the next step brings
    // the total to exactly 60 and ends it.
    clock.advance(std::chrono::seconds(59));
    EXPECT_FALSE(pending.is_finished());
    clock.advance(std::chrono::seconds(1));
    const auto got = pending.join_blocking();
    ASSERT_TRUE(got);
    // The server had not answered yet, so the time-out shows up in the head and not in the body.
    ASSERT_FALSE(got->head);
    EXPECT_TRUE(got->head.error().is_timeout());
    server.stop();
}

TEST_F(HttpLayer, DroppingAResponseStopsItsTransfer) {
    FakeServer server;
    Reply endless;
    // 1000 chunks at 50 ms each make about 50 seconds of stream, so the transfer cannot have ended
    // by itself when the next request goes out.
    endless.chunks = std::vector<std::string>(1000, std::string(1024, 'a'));
    endless.chunk_delay = std::chrono::milliseconds(50);
    server.script("GET", "/stream", endless);
    server.script("GET", "/after", Reply::json("{}"));
    auto client = build();
    // Client and URL go in as parameters, which the coroutine frame keeps, whereas captures would
    // live in the lambda object. The response is a local, so it is destroyed after one chunk with
    // the stream still running.
    run([](http::Client c, std::string url) -> asio::awaitable<int> {
        auto response = c.send(http::Request::get(url));
        auto head = co_await response.head();
        auto first = co_await response.next_chunk();
        co_return head && first ? 1 : 0;
    }(client, server.base_url() + "/stream"));
    const auto after = run(exchange(client, http::Request::get(server.base_url() + "/after")));
    ASSERT_TRUE(after.head);
    EXPECT_EQ(after.head->status, 200);
    // The abandoned request's connection was closed, not handed on.
    const auto requests = server.requests();
    // The remote port identifies the client's end of a connection, so different ports mean that a
    // new connection was opened.
    EXPECT_NE(requests[0].remote_port, requests[1].remote_port);
    client.close_idle_connections();
    server.stop();
}

// A reply is read up to its limit and no further: a stated length beyond it
// is refused before the body, a longer body as soon as it passes the
// limit, and the transfer ends there.
TEST_F(HttpLayer, RepliesLongerThanTheirLimitAreRefused) {
    FakeServer server;
    Reply chunked;
    chunked.chunks = std::vector<std::string>(1000, std::string(1024, 'c'));  // 50 s of it unless stopped
    chunked.chunk_delay = std::chrono::milliseconds(50);
    // Exactly at the limit of 1024 bytes, while the next reply is one byte over it. Together they
    // pin down that the limit itself is still allowed.
    server.script("GET", "/at-limit", Reply::json(std::string(1024, 'a')));
    server.script("GET", "/over-limit", Reply::json(std::string(1025, 'b')));
    server.script("GET", "/chunked", chunked);
    server.script("GET", "/after", Reply::json("{}"));
    struct Case {
        const char *path;
        // Without a value the client's limit of 1024 applies.
        std::optional<std::uint64_t> request_limit;
        std::optional<std::size_t> body_size;  // none: refused
    };
    const Case cases[] = {
        {"/at-limit", std::nullopt, 1024},
        {"/over-limit", std::nullopt, std::nullopt},
        {"/chunked", std::nullopt, std::nullopt},
        {"/over-limit", 2048, 1025},  // the request's own limit wins
    };
    http::ClientOptions options;
    options.reply_limit = 1024;
    auto client = build(options);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto request = http::Request::get(server.base_url() + c.path);
        request.reply_limit = c.request_limit;
        const auto got = run(exchange(client, request));
        // The head arrives even for a reply that is refused; exceeding the limit is reported as an
        // error of the body. In the chunked case the first chunk just fills the limit and the
        // second passes it.
        ASSERT_TRUE(got.head);
        EXPECT_EQ(got.head->status, 200);
        if (c.body_size) {
            ASSERT_TRUE(got.body) << got.body.error().text;
            EXPECT_EQ(got.body->size(), *c.body_size);
        } else {
            ASSERT_FALSE(got.body);
            EXPECT_TRUE(got.body.error().is_too_large());
            // The number is the client's limit, since the one row with a limit of its own is
            // expected to succeed.
            EXPECT_EQ(got.body.error().text, "the reply is larger than 1024 bytes");
        }
    }
    // The refused stream's connection was closed, not kept for the next request.
    ASSERT_TRUE(run(exchange(client, http::Request::get(server.base_url() + "/after"))).head);
    const auto requests = server.requests();
    // Requests are recorded in table order, so index 2 is the chunked stream and index 3 is the
    // second over-limit row, the first request sent after the refused stream.
    EXPECT_NE(requests[2].remote_port, requests[3].remote_port);
    client.close_idle_connections();
    server.stop();
}

TEST_F(HttpLayer, TestAuthorityIsTrustedBesideTheSystemRoots) {
    FakeServer tls(true);
    tls.script("GET", "/ok", Reply::json(R"({"ok":1})"));
    // Set before the client is built. Without it the same kind of server is refused, as the
    // untrusted certificate case in FailuresAreSortedByKind shows.
    http::testing::set_extra_ca(test_support::test_certificate().certificate);
    const auto got = run(exchange(build(), http::Request::get(tls.base_url() + "/ok")));
    ASSERT_TRUE(got.head) << got.head.error().text;
    EXPECT_EQ(got.head->status, 200);
}

// ---- the shared clients -----------------------------------------------------

TEST_F(HttpLayer, ConcurrentFirstCallsBuildOneClient) {
    // The slot is what calls with the same profile have in common. A fresh one for each test keeps
    // a client or a failure from an earlier test out of this one.
    application::http::Slot slot;
    const application::http::Profile polish{slot, "Polish", std::chrono::seconds(60)};
    // The counter also covers builds made by other tests in the process, so only the difference is
    // compared.
    const std::size_t before = http::testing::build_attempts();
    // Each thread writes its own variable and both are read only after the joins, so no lock is
    // needed.
    std::optional<application::http::ClientOutcome> a, b;
    std::thread first([&] { a = application::http::client(polish); });
    std::thread second([&] { b = application::http::client(polish); });
    first.join();
    second.join();
    ASSERT_TRUE(*a);
    ASSERT_TRUE(*b);
    EXPECT_TRUE((*a)->same_client(**b));
    EXPECT_TRUE(application::http::client(polish)->same_client(**a));
    EXPECT_EQ(http::testing::build_attempts() - before, 1u);
}

TEST_F(HttpLayer, AFailedBuildIsLoggedOnceAndKeptForEveryCall) {
    application::http::Slot slot;
    const application::http::Profile api{slot, "API Proxy", std::chrono::seconds(30)};
    test_support::LogCapture logs;
    http::testing::set_build_failure("no TLS backend");
    const std::size_t before = http::testing::build_attempts();
    std::vector<std::thread> callers;
    // Sized before the threads start and never grown, so each thread can write its own element
    // without a lock.
    std::vector<application::http::ClientOutcome> outcomes(4, std::unexpected(std::string()));
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        callers.emplace_back([&, i] { outcomes[i] = application::http::client(api); });
    for (auto &caller : callers) caller.join();
    // Cleared before the next call, so that the failure seen there can only come from what the
    // slot kept. A new attempt would now be free to succeed.
    http::testing::set_build_failure(std::nullopt);
    EXPECT_FALSE(application::http::client(api));  // never retried
    for (const auto &outcome : outcomes) {
        ASSERT_FALSE(outcome);
        // Callers get one fixed message; the cause, here the missing TLS backend, is found only in
        // the log line checked below.
        EXPECT_EQ(outcome.error(), application::http::CLIENT_UNAVAILABLE);
    }
    EXPECT_EQ(http::testing::build_attempts() - before, 1u);
    // Held while the lines are read, because other threads may log at the same time.
    std::lock_guard lock(logs.lock);
    EXPECT_EQ(std::ranges::count(logs.lines, std::string("error HTTP client initialization failed: no TLS backend")), 1);
}

TEST_F(HttpLayer, SharedClientsNameTheirProfilesAndSendTheApplicationHeaders) {
    const std::string version(observability::app_version());
    EXPECT_EQ(application::http::user_agent("API Proxy"), "Quillory/" + version + " (WebKitGTK; API Proxy; linux-x86_64)");
    EXPECT_EQ(application::http::user_agent("Auth"), "Quillory/" + version + " (WebKitGTK; Auth; linux-x86_64)");
    EXPECT_EQ(application::http::user_agent("Polish"), "Quillory/" + version + " (WebKitGTK; Polish; linux-x86_64)");

    FakeServer server;
    server.script("GET", "/moved", Reply::json("{}", 302));
    server.script("POST", "/polish", Reply::json("{}"));
    application::http::Slot slot;
    auto client = application::http::client({slot, "Polish", std::chrono::seconds(60)});
    ASSERT_TRUE(client);
    // The shared client hands the 302 back as well, just like a client built with follow_redirects
    // off.
    const auto moved = run(exchange(*client, http::Request::get(server.base_url() + "/moved")));
    EXPECT_EQ(moved.head->status, 302);
    run(exchange(*client, http::Request::post_json(server.base_url() + "/polish", "{}")));
    // Covers the GET and the POST, so the headers are shown to come from the client and not from
    // one way of building a request.
    for (const auto &request : server.requests()) {
        EXPECT_EQ(request.header("user-agent"), application::http::user_agent("Polish"));
        for (const auto &[name, value] : observability::default_app_headers())
            EXPECT_EQ(request.header(name), value) << name;
    }
}

TEST_F(HttpLayer, SharedClientTimesOutAfterItsProfilesSeconds) {
    FakeServer server;
    Reply slow = Reply::json("{}");
    slow.delay = std::chrono::seconds(30);
    server.script("GET", "/slow", slow);
    rt::ManualClock clock;
    // Has to come before the first call for the slot, since that call builds the client and later
    // calls return the same one.
    application::http::testing::set_clock(&clock);
    application::http::Slot slot;
    auto client = application::http::client({slot, "Auth", std::chrono::seconds(20)});
    ASSERT_TRUE(client);
    auto pending = rt::spawn(rt::process_runtime(), exchange(*client, http::Request::get(server.base_url() + "/slow")));
    ASSERT_TRUE(server.wait_for_requests(1));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Exactly the 20 seconds of the profile, moved only after the wait above has seen the time-out
    // asleep on this clock.
    clock.advance(std::chrono::seconds(20));
    const auto got = pending.join_blocking();
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->head);
    EXPECT_TRUE(got->head.error().is_timeout());
    server.stop();
}

}  // namespace
