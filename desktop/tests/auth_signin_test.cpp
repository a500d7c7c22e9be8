// The browser sign-in, session restore and sign-out against a fake account
// service on 127.0.0.1, with real credentials files and the program's own
// shell on a private X server hearing "auth-state-changed". The test plays
// the browser: it reads the URL the program would open and comes back to
// the loopback listener over a raw socket, or as the deep link the page
// hands over. The commands' argument and error frame is called by name
// through that shell, as the dashboard's page calls it.
#include "auth/commands.h"
#include "auth/service/loopback.h"
#include "auth_service_fixture.h"
#include "main/invoke_handler.h"
#include "platform/shell/context.h"
#include "platform/shell/shell.h"
#include "platform/util/url.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/loopback_browser.h"
#include "support/shell_call.h"
#include "support/shell_end.h"
#include "support/x11/session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace auth_bench;
using Json = nlohmann::json;
namespace loopback = auth::service::loopback;

// Lives from the environment's SetUp to its TearDown, so every test in this binary shares one
// shell, one X desktop and one event record. The shell starts empty and is made in SetUp, when the
// sandbox folders and the desk already exist.
struct Process {
    test_support::XdgSandbox xdg;
    test_support::x11::Desk desk;
    std::unique_ptr<platform::shell::Shell> shell;
    test_support::EventRecorder events;
};
// Set before the first test runs and null again after the last. Tests may use it unchecked, but a
// static initialiser in this file may not, as SetUp has not run by then.
Process *process = nullptr;

class ProcessEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The global must be set before the shell is wired up: the event listener below captures
        // nothing and reaches the recorder through this pointer.
        process = new Process();
        process->shell = std::make_unique<platform::shell::Shell>(platform::shell::generate_context());
        process->shell->set_invoke_handler(
                [](platform::shell::Invocation &call) { return app_main::invoke_handler(call); });
        // Records each announcement under its event name, which is how the tests later count or
        // await "auth-state-changed". Events pile up across tests until someone clears the
        // recorder; the SignIn constructor does that.
        process->shell->listen_native("auth-state-changed", [](std::string_view name, const Json &payload) {
            process->events.record(std::string(name), payload);
        });
    }
    void TearDown() override {
        // The shell has to end first, because its listener writes into the recorder that the
        // delete below destroys.
        test_support::end_shell(process->shell);
        delete process;
        process = nullptr;
    }
};
// GoogleTest takes ownership of a registered environment, so nothing here deletes it. The variable
// exists only so that its initialiser runs before main, hence maybe_unused.
[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

// The generation last announced is kept program-wide, not per service, so it survives from one
// test into the next. Reading it takes the record's own mutex, since announcements may come from
// runtime threads.
std::uint64_t last_emitted_generation() {
    auto &last = auth::commands::emit_auth_state_changed_state::LAST_EMITTED;
    std::lock_guard lock(last.mutex);
    return last.pair.first;
}

// Two different completions follow a start: EXCHANGE takes a desktop code with the device
// fingerprint, while OAUTH takes an OAuth code together with its redirect address and OAuth state.
constexpr const char *LOGIN_INIT = "/auth/desktop/login-init";
constexpr const char *EXCHANGE = "/auth/desktop/exchange";
constexpr const char *OAUTH = "/auth/desktop/callback";

// Builds the service's answer to either kind of code. `expires_in` is in seconds, so the default
// 3600 becomes a stored expiry 3'600'000 ms ahead. Passing no refresh token leaves the key out
// altogether instead of sending null.
std::string exchange_reply(const std::string &access = "access-new", std::optional<std::string> refresh = "refresh-new",
                           std::int64_t expires_in = 3600, bool success = true) {
    Json tokens{{"accessToken", access}, {"expiresIn", expires_in}};
    if (refresh) tokens["encryptedRefreshToken"] = *refresh;
    // In nlohmann's initialiser lists a braced list of key and value pairs becomes an object,
    // while {"member"} alone becomes an array of one string, which is the shape wanted for roles.
    return Json{{"success", success},
                {"user", {{"id", "user-9"}, {"email", "nine@example.org"}, {"emailVerified", true}, {"roles", {"member"}}}},
                {"tokens", tokens}}
        .dump();
}

using test_support::browse;

// Waits (at most 5 s) until nothing listens on the port any more.
bool closes(std::uint16_t port) {
    // A steady clock keeps the limit at five seconds even if the system time is changed. Each
    // probe sends nothing and waits for no answer; only a refused connection counts as closed,
    // since a socket that still listens accepts the connection.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (browse(port, "", std::chrono::milliseconds(0)) != "<refused>") {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The Host header has to carry the listener's own port, as a request naming another host or port
// gets the 400 page. The blank line ends the request, which has no body.
std::string get(const std::string &target, std::uint16_t port) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// The browser URL's query, decoded.
std::map<std::string, std::string> query_of(const std::string &url) {
    std::map<std::string, std::string> out;
    // A key that occurs twice keeps its last value. The URL must parse, because the result is used
    // without a check.
    for (auto &[k, v] : platform::util::Url::parse(url)->query_pairs()) out[k] = v;
    return out;
}

std::uint16_t port_of(const std::map<std::string, std::string> &query) {
    // The browser URL's redirect_uri is the loopback listener's address, so its port is the
    // listener's. A missing key or a missing port throws and fails the test at once.
    return platform::util::Url::parse(query.at("redirect_uri"))->port().value();
}

// One service per test on the shared shell. A test that replaces `shared` must register it with
// the shell again and, if it expects announcements, raise the new service's generation again, as
// this constructor does.
struct SignIn : Bench {
    SignIn() {
        // Leftovers of the previous test are dropped first. The loop then lifts this service's
        // generation above the last one announced: if an earlier test ended on generation 7, a new
        // service still at 0 would look older than what has already been announced.
        process->events.clear();
        while (lifecycle().generation() <= last_emitted_generation()) lifecycle().invalidate(false);
        // Calls made by name find the service through the shell's managed states, whereas tests
        // that call a command directly pass `shared` themselves. Both have to mean the same
        // object.
        process->shell->states().manage(shared);
    }
    // A listener still waiting would outlive the test.
    ~SignIn() { shared->service().cancel_loopback_callback(); }
    // Starts a sign-in and returns the URL for the browser. `redirect` is the deep link the page
    // passes in; the URL's own redirect_uri is the loopback address. A failed start is recorded
    // and gives an empty string, so the caller carries on.
    std::string start(const std::string &redirect = "quillory://auth/callback") {
        auto url = run(auth::commands::start_web_login(*process->shell, shared, redirect));
        EXPECT_TRUE(url) << url.error();
        return url.value_or("");
    }
    // The path is spelled out rather than asked of the storage, so the tests look at the disk
    // independently of the code they check.
    std::filesystem::path file() { return sandbox.data() / "com.tandrel.quillory" / "auth_credentials.enc"; }
};

TEST(BrowserSignIn, TheLoopbackRoadExchangesTheDesktopCodeStoresTheSessionAndAnnouncesIt) {
    SignIn b;
    // The space and the slash are there for the escaping: "ls 1/2" has to appear as "ls%201%2F2"
    // in the URL compared below.
    b.answer("POST", LOGIN_INIT, Reply::json(R"({"loginSession":"ls 1/2"})"));
    b.answer("POST", EXCHANGE, Reply::json(exchange_reply()));
    const std::string url = b.start();

    const auto query = query_of(url);
    const std::uint16_t port = port_of(query);
    // Compares the whole URL, so the order of the parameters counts too. The state is inserted as
    // decoded, which holds only while it consists of characters that need no escaping.
    EXPECT_EQ(url, b.server.base_url() + "/login/quillory?redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                       std::to_string(port) + "%2Fcallback&state=" + query.at("state") + "&login_session=ls%201%2F2");
    EXPECT_EQ(query.at("state").size(), 22u);
    // The start request carries the same fingerprint that is on disk, so the start has created and
    // stored it by the time it returns.
    const auto init = b.server.requests().at(0);
    EXPECT_EQ(Json::parse(init.body), (Json{{"redirectUri", "http://127.0.0.1:" + std::to_string(port) + "/callback"},
                                            {"deviceFingerprint", b.stored().device_fingerprint}}));
    EXPECT_FALSE(init.header("Authorization"));

    // The listener holds the browser's connection until the code has been exchanged, so the
    // redirect already tells the outcome: status=ok here means the exchange succeeded.
    const std::string answer = browse(port, get("/callback?desktopCode=dc-1&state=" + query.at("state"), port));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 303 See Other\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nLocation: https://127.0.0.1:" + std::to_string(b.server.port()) +
                          "/login/quillory/done?status=ok\r\n"),
              std::string::npos)
        << answer;

    // The completion runs on the program's runtime, not on this thread, so the announcement has to
    // be awaited before the state and the disk are checked.
    const auto event = process->events.wait_for_payload("auth-state-changed");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["status"], "authenticated");
    EXPECT_EQ((*event)["isAuthenticated"], true);
    EXPECT_EQ((*event)["user"]["id"], "user-9");

    const auto exchange = b.server.requests().back();
    EXPECT_EQ(exchange.path, EXCHANGE);
    EXPECT_EQ(Json::parse(exchange.body), (Json{{"code", "dc-1"}, {"deviceFingerprint", b.stored().device_fingerprint}}));
    const StoredCredentials stored = b.stored();
    EXPECT_EQ(stored.access_token, "access-new");
    EXPECT_EQ(stored.encrypted_refresh_token, "refresh-new");
    EXPECT_EQ(stored.user.id, "user-9");
    // Exact equality works because the bench's wall clock stands still: 3600 s from the reply is
    // added to the same "now" that the test reads.
    EXPECT_EQ(stored.token_expiry_ms, b.now_ms() + 3'600'000);
    EXPECT_EQ(b.service().get_state().status, AuthStatus::authenticated);
    // A finished sign-in leaves no pending flow, so its state cannot complete a second one.
    EXPECT_FALSE(b.parts().sign_in.pending_auth_flow());
    // The listener served its one callback and is gone.
    EXPECT_TRUE(closes(port));
}

TEST(BrowserSignIn, AReplyTooLargeToStoreIsRefusedAndNothingIsStored) {
    SignIn b;
    b.answer("POST", LOGIN_INIT, Reply::json(R"({"loginSession":"session-1"})"));
    // The access token alone is 4'200'000 bytes. The reply is otherwise valid, so its size is the
    // one reason left to refuse it.
    b.answer("POST", EXCHANGE, Reply::json(exchange_reply(std::string(4'200'000, 'a'))));
    const auto query = query_of(b.start());
    // The code comes in as a deep link because the command then returns the error directly. The
    // arguments are the OAuth code, the desktop code, the state, the OAuth state and the redirect
    // address; a desktop code leaves the OAuth ones empty.
    auto refused = run(auth::commands::handle_auth_callback(*process->shell, b.shared, std::nullopt, "dc-1",
                                                            query.at("state"), std::nullopt, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), auth::RESPONSE_TOO_LARGE);
    // Only the fingerprint the start made is on disk; the next start has no session to restore.
    EXPECT_EQ(b.stored().access_token, "");
    EXPECT_EQ(b.stored().encrypted_refresh_token, "");
    EXPECT_NE(b.service().get_state().status, AuthStatus::authenticated);
    EXPECT_EQ(process->events.count("auth-state-changed"), 0u);
}

TEST(BrowserSignIn, TheDeepLinkRoadTakesAnOAuthCodeAndANewStartRefusesTheOldState) {
    SignIn b;
    // The service cannot start a login session: the web site gets the
    // fingerprint itself, and no log line shows it or the URL's query.
    b.answer("POST", LOGIN_INIT, Reply::json(R"({"message":"nope"})", 500));
    b.answer("POST", OAUTH, Reply::json(exchange_reply("access-oauth", "refresh-oauth")));
    // Capturing starts before the sign-in, so the check at the end of the test covers the lines of
    // both starts and both callbacks.
    test_support::LogCapture logs;
    const std::string first = b.start("quillory-dev://auth/callback");
    const std::string fingerprint = b.stored().device_fingerprint;
    const auto first_query = query_of(first);
    // With no login session to name, the URL carries the fingerprint in its place; the two
    // parameters are alternatives.
    EXPECT_EQ(first_query.at("device_fingerprint"), fingerprint);
    EXPECT_FALSE(first_query.count("login_session"));
    EXPECT_TRUE(logs.has("warn Desktop login-init unavailable; falling back to legacy web login URL: Failed to start "
                         "desktop login session: nope"));

    // A second start stops the first listener; the first state is refused.
    const std::uint16_t first_port = port_of(first_query);
    const auto started = std::chrono::steady_clock::now();
    const std::string second = b.start();
    const auto query = query_of(second);
    EXPECT_TRUE(closes(first_port));
    const auto stopped = std::chrono::steady_clock::now() - started;
    std::printf("first listener closed %lld ms after the second start began\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()));
    const std::string redirect = b.parts().sign_in.oauth_redirect_uri();
    // The code and the OAuth values are the ones that succeed below; only the state is from the
    // first start. The refusal therefore rests on the state alone, and it announces nothing.
    auto stale = run(auth::commands::handle_auth_callback(*process->shell, b.shared, "code-1", std::nullopt,
                                                          first_query.at("state"), "oauth-1", redirect));
    EXPECT_EQ(stale.error(), "Invalid auth state - possible CSRF attack");
    EXPECT_EQ(process->events.count("auth-state-changed"), 0u);

    // The refused attempt has not used up the pending flow: the same code with the second start's
    // state still completes it.
    auto signed_in = run(auth::commands::handle_auth_callback(*process->shell, b.shared, "code-1", std::nullopt,
                                                              query.at("state"), "oauth-1", redirect));
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(signed_in->status, AuthStatus::authenticated);
    EXPECT_EQ(signed_in->user->id, "user-9");
    const auto exchange = b.server.requests().back();
    EXPECT_EQ(exchange.path, OAUTH);
    // "state" in this body is the OAuth state "oauth-1" from the callback, not the state the
    // program put into its own URL, which is checked locally.
    EXPECT_EQ(Json::parse(exchange.body), (Json{{"code", "code-1"},
                                                {"redirectUri", redirect},
                                                {"state", "oauth-1"},
                                                {"deviceFingerprint", fingerprint}}));
    EXPECT_EQ(b.stored().access_token, "access-oauth");
    const auto event = process->events.wait_for_payload("auth-state-changed");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["isAuthenticated"], true);
    // The deep link ended the second sign-in's listener too.
    const std::uint16_t port = port_of(query);
    EXPECT_TRUE(closes(port));

    // Other threads may still be writing log lines, so the capture's lock is held for the whole
    // scan. The fingerprint, the URL's query, the access token and the code must not show up in
    // any line.
    std::lock_guard lock(logs.lock);
    for (const auto &line : logs.lines) {
        EXPECT_EQ(line.find(fingerprint), std::string::npos) << line;
        EXPECT_EQ(line.find("redirect_uri="), std::string::npos) << line;
        EXPECT_EQ(line.find("access-oauth"), std::string::npos) << line;
        EXPECT_EQ(line.find("code-1"), std::string::npos) << line;
    }
}

// ---- the listener on raw sockets --------------------------------------------------

struct Listener {
    // Bound while the object is being built, before the thread starts, so port() is valid and
    // connections can queue as soon as the constructor returns.
    loopback::Socket socket = loopback::bind_listener().value();
    loopback::CallbackFlow flow;
    std::stop_source quitting;
    // Written by the thread without a lock. Read it only after joining the thread or after stop();
    // the join is what makes the value visible to the test.
    std::optional<loopback::Accepted> accepted;
    std::thread thread;

    explicit Listener(std::chrono::milliseconds lifetime = std::chrono::seconds(60)) {
        // The flow is filled in completely before the thread starts, because accept_callback works
        // on this very object. Only the shared cancel flag and the stop source change while the
        // thread runs.
        flow = loopback::CallbackFlow{"state-1", "https://web.example/auth/callback", "https://web.example/done",
                                      loopback::Clock::now() + lifetime, std::make_shared<std::atomic<bool>>(false),
                                      loopback::local_port(socket).value(), quitting.get_token()};
        // The thread keeps a pointer to this object, which must therefore stay in place until the
        // join.
        thread = std::thread([this] { accepted = loopback::accept_callback(socket, flow); });
    }
    ~Listener() { stop(); }
    // Raises the cancel flag, then waits for accept_callback to return. The joinable check allows
    // a repeated call: a test may have joined the thread itself before the destructor comes here.
    void stop() {
        flow.cancel->store(true);
        if (thread.joinable()) thread.join();
    }
    std::uint16_t port() const { return flow.port; }
};

TEST(LoopbackListener, AnswersEveryRequestButAValidCallbackWithTheFixedBadRequestPage) {
    struct Row {
        const char *name;
        std::string request;  // "{PORT}" stands for the listener's port
        bool accepted;
    };
    const std::string ok = "/callback?desktopCode=dc&state=state-1";
    const std::string host = "Host: 127.0.0.1:{PORT}\r\n";
    // Both start with the Host line, which counts towards the limit: Host and 31 fillers make 32
    // headers, and one more makes 33.
    std::string headers_32 = host, headers_33 = host;
    for (int i = 0; i < 31; ++i) headers_32 += "X-Filler-" + std::to_string(i) + ": v\r\n";
    headers_33 = headers_32 + "X-One-More: v\r\n";
    // Neighbouring rows mark the edges of a rule: 32 headers pass and 33 do not, a tab in a value
    // passes and a control byte does not, an unknown query key passes and a repeated state does
    // not. Header names match in any case, the state only exactly.
    const Row rows[] = {
        {"desktop code", "GET " + ok + " HTTP/1.1\r\n" + host + "\r\n", true},
        {"OAuth code from localhost",
         "GET /callback?code=c&state=state-1&oauthState=o&redirectUri=https%3A%2F%2Fweb.example%2Fauth%2Fcallback "
         "HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n",
         true},
        {"other host", "GET " + ok + " HTTP/1.1\r\nHost: example.org:{PORT}\r\n\r\n", false},
        {"other port", "GET " + ok + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", false},
        {"no host", "GET " + ok + " HTTP/1.1\r\n\r\n", false},
        {"host twice", "GET " + ok + " HTTP/1.1\r\n" + host + host + "\r\n", false},
        {"header names in any case", "GET " + ok + " HTTP/1.1\r\nHOST: 127.0.0.1:{PORT}\r\nCONTENT-length: 0\r\n\r\n", true},
        {"POST", "POST " + ok + " HTTP/1.1\r\n" + host + "\r\n", false},
        {"HTTP/1.0", "GET " + ok + " HTTP/1.0\r\n" + host + "\r\n", false},
        {"no query", "GET /callback HTTP/1.1\r\n" + host + "\r\n", false},
        {"two spaces", "GET  " + ok + " HTTP/1.1\r\n" + host + "\r\n", false},
        {"favicon", "GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n", false},
        {"32 headers", "GET " + ok + " HTTP/1.1\r\n" + headers_32 + "\r\n", true},
        {"33 headers", "GET " + ok + " HTTP/1.1\r\n" + headers_33 + "\r\n", false},
        {"folded line", "GET " + ok + " HTTP/1.1\r\n" + host + "X-A: b\r\n c\r\n\r\n", false},
        {"name with a space", "GET " + ok + " HTTP/1.1\r\n" + host + "X A: b\r\n\r\n", false},
        {"control in a value", "GET " + ok + " HTTP/1.1\r\n" + host + "X-A: b\x01\r\n\r\n", false},
        {"tab in a value", "GET " + ok + " HTTP/1.1\r\n" + host + "X-A: b\tc\r\n\r\n", true},
        {"content-length 5 with a body", "GET " + ok + " HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", false},
        {"transfer-encoding", "GET " + ok + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", false},
        {"wrong state", "GET /callback?desktopCode=dc&state=State-1 HTTP/1.1\r\n" + host + "\r\n", false},
        {"empty state", "GET /callback?desktopCode=dc&state= HTTP/1.1\r\n" + host + "\r\n", false},
        {"state twice", "GET " + ok + "&state=state-1 HTTP/1.1\r\n" + host + "\r\n", false},
        {"both codes", "GET " + ok + "&code=c&oauthState=o&redirectUri=x HTTP/1.1\r\n" + host + "\r\n", false},
        {"no code", "GET /callback?state=state-1 HTTP/1.1\r\n" + host + "\r\n", false},
        {"another key is ignored", "GET " + ok + "&utm=x HTTP/1.1\r\n" + host + "\r\n", true},
        {"code with another redirect",
         "GET /callback?code=c&state=state-1&oauthState=o&redirectUri=https%3A%2F%2Fevil.example%2Fauth%2Fcallback "
         "HTTP/1.1\r\n" + host + "\r\n",
         false},
        {"code without OAuth state",
         "GET /callback?code=c&state=state-1&redirectUri=https%3A%2F%2Fweb.example%2Fauth%2Fcallback HTTP/1.1\r\n" +
             host + "\r\n",
         false},
        {"invalid UTF-8", "GET " + ok + " HTTP/1.1\r\n" + host + "X-A: \xff\r\n\r\n", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh listener for each row, since accept_callback returns after its first valid
        // callback and would serve no later row.
        Listener listener;
        std::string request = row.request;
        // Replaces every placeholder, as the row with two Host lines has two of them. The loop
        // ends because a port number never contains "{PORT}" itself.
        for (std::size_t at; (at = request.find("{PORT}")) != std::string::npos;)
            request.replace(at, 6, std::to_string(listener.port()));
        // An accepted callback gets no answer here, so its wait is pure silence and is kept to 300
        // ms. A refused request is answered, and its five seconds are only an upper limit for a
        // slow machine.
        const std::string answer =
            browse(listener.port(), request, row.accepted ? std::chrono::milliseconds(300) : std::chrono::seconds(5));
        if (row.accepted) {
            // Held open for the completion's answer.
            EXPECT_EQ(answer, "");
            // Joined without stop(): a valid callback has to end the wait by itself, and raising
            // the cancel flag first would hide it if it did not.
            listener.thread.join();
            ASSERT_TRUE(listener.accepted);
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
            EXPECT_EQ(answer.find("Location:"), std::string::npos);
            // A refused request leaves the listener waiting for the next one, so the thread must
            // be cancelled before `accepted` can be read.
            listener.stop();
            EXPECT_FALSE(listener.accepted);
        }
    }
}

// A connection to the listener that sends nothing: connected once the
// kernel has queued it, so the listener takes it before any connection
// made after it.
int connect_silently(std::uint16_t port) {
    // The caller owns the returned descriptor; read_until_closed closes it at the end.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection on behalf of a listening socket, so this succeeds even
    // before the listener's thread has got round to accepting it.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
}

// Everything the listener writes to `fd` until it closes the connection.
std::string read_until_closed(int fd) {
    std::string got;
    char buffer[4096];
    // recv gives 0 when the listener closes its side and a negative number on an error. Either
    // ends the loop, and whatever had arrived until then is returned.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

TEST(LoopbackListener, ASilentClientHoldsTheRealCallbackBackOnlyUntilItsConnectionLimit) {
    // Only the silent connection's own limit can let the real callback
    // through: the flow itself lives far longer than any test.
    Listener listener(std::chrono::hours(1));
    // This has to come before the browser's thread starts: connections are taken in the order they
    // were queued, so the silent one is then sure to stand in front of the real callback.
    const int silent = connect_silently(listener.port());
    std::string silent_answer;
    std::thread silent_client([&] { silent_answer = read_until_closed(silent); });
    const std::string real = get("/callback?desktopCode=dc&state=state-1", listener.port());
    std::thread browser([&] { (void)browse(listener.port(), real, std::chrono::hours(1)); });
    // The join returns once the real callback has been accepted, which needs the silent connection
    // to be given up first. Its client then holds a 400 page.
    listener.thread.join();
    silent_client.join();
    EXPECT_TRUE(silent_answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << silent_answer;
    ASSERT_TRUE(listener.accepted);
    EXPECT_EQ(listener.accepted->params.desktop_code, "dc");
    // The flow is neither cancelled nor past its deadline, so it was the limit of the one
    // connection that ended the silent client's turn.
    EXPECT_TRUE(listener.flow.is_live());
    // The accepted connection stays open until someone answers it. Writing the page and then
    // dropping the connection is what lets browse return; otherwise the join below could wait out
    // its hour.
    loopback::write_response(listener.accepted->connection, loopback::CallbackOutcome::Failed, false, listener.flow);
    listener.accepted.reset();
    browser.join();
}

// Waits until the listener is serving: it has answered a request that is
// not a callback, and waits for the next one.
void wait_until_serving(const Listener &listener) {
    const std::string answer = browse(listener.port(), get("/favicon.ico", listener.port()), std::chrono::hours(1));
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is
    // recorded and the caller goes on.
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
}

TEST(LoopbackListener, ACancelOrAQuitEndsTheWaitAndAnExpiredFlowAnswersNobody) {
    // Both flows would live for an hour: only the cancel or the quit ends
    // their wait, before the deadline.
    {
        Listener listener(std::chrono::hours(1));
        wait_until_serving(listener);
        listener.stop();
        // The deadline is still ahead, which rules it out as the reason the wait ended.
        EXPECT_LT(loopback::Clock::now(), listener.flow.deadline);
        EXPECT_FALSE(listener.accepted);
    }
    {
        // The program quits: its runtime's stop request ends the wait as a cancel does.
        Listener listener(std::chrono::hours(1));
        wait_until_serving(listener);
        // The stop request travels through the token in the flow. The thread is then joined
        // directly, because Listener::stop would raise the cancel flag as well and the test could
        // not tell which of the two ended the wait.
        listener.quitting.request_stop();
        listener.thread.join();
        EXPECT_LT(loopback::Clock::now(), listener.flow.deadline);
        EXPECT_FALSE(listener.accepted);
    }
    // Nobody cancels this one; the thread returns by itself after 200 ms. The object still owns
    // the bound socket, so a later connection is queued and hears nothing, which browse reports as
    // an empty answer and not as "<refused>".
    Listener expiring(std::chrono::milliseconds(200));
    expiring.thread.join();
    EXPECT_FALSE(expiring.accepted);
    // The socket still exists but nobody serves it: no page.
    EXPECT_EQ(browse(expiring.port(), get("/callback?desktopCode=dc&state=state-1", expiring.port()),
                     std::chrono::milliseconds(300)),
              "");
}

TEST(LoopbackListener, TheAnswersCarryTheDonePageAndTheFixedHeaders) {
    // The deadline is already here and there is no cancel flag: building the text must not depend
    // on the flow being live.
    loopback::CallbackFlow flow{"s", "r", "https://web.example/login/quillory/done", loopback::Clock::now(),
                                nullptr, 1};
    const std::string ok = loopback::response_text(loopback::CallbackOutcome::SignedIn, true, flow);
    // The development variant adds dev=1 to the address and switches the link back to the program
    // to the development scheme. In the header the ampersand stands raw; inside the page's href it
    // has to be escaped.
    EXPECT_TRUE(ok.starts_with("HTTP/1.1 303 See Other\r\nLocation: https://web.example/login/quillory/done?status=ok&dev=1\r\n"
                               "Content-Type: text/html; charset=utf-8\r\n"))
        << ok;
    EXPECT_NE(ok.find("<h1>You're signed in. Return to Quillory.</h1><p><a "
                      "href=\"https://web.example/login/quillory/done?status=ok&amp;dev=1\">Continue</a></p><p><a "
                      "href=\"quillory-dev://focus\">Open Quillory</a></p>"),
              std::string::npos);
    // Each header is searched with a line break on both sides, so it must be a complete line of
    // its own and not part of a longer value.
    for (const char *header : {"Cache-Control: no-store", "Referrer-Policy: no-referrer",
                               "Content-Security-Policy: default-src 'none'; base-uri 'none'; frame-ancestors 'none'",
                               "X-Content-Type-Options: nosniff", "Connection: close"})
        EXPECT_NE(ok.find(std::string("\r\n") + header + "\r\n"), std::string::npos) << header;
    // Skips the four bytes of the blank line that ends the headers. Content-Length counts bytes,
    // and so does the string's size.
    const std::string page = ok.substr(ok.find("\r\n\r\n") + 4);
    EXPECT_NE(ok.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos);

    const std::string failed = loopback::response_text(loopback::CallbackOutcome::Failed, false, flow);
    // The line break straight after "failed" shows that dev=1 is left out when the development
    // flag is off.
    EXPECT_NE(failed.find("Location: https://web.example/login/quillory/done?status=failed\r\n"), std::string::npos);
    const std::string rejected = loopback::response_text(loopback::CallbackOutcome::Rejected, true, flow);
    // A rejection is no redirect: Content-Type follows the status line directly, with no Location
    // between them. Its link uses the ordinary scheme even though the development flag is passed
    // in.
    EXPECT_TRUE(rejected.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type:"));
    EXPECT_NE(rejected.find("<h1>Sign-in did not complete. Return to Quillory to retry.</h1><p><a "
                            "href=\"quillory://focus\">"),
              std::string::npos);
}

TEST(CallbackUrl, OnlyTheProgramsOwnCallbackWithCompleteCodesIsRead) {
    const auto parse = auth::commands::parse_auth_callback_url;
    const auto read = parse("quillory://auth/callback?desktopCode=d%20c&state=s+1&other=x");
    // Query values are decoded as form data: "%20" and "+" both become a space, so "s+1" reads as
    // "s 1". An unknown key such as "other" is ignored.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->desktop_code, "d c");
    EXPECT_EQ(read->state, "s 1");
    EXPECT_TRUE(parse("quillory-dev://auth/callback?code=c&state=s&oauthState=o&redirectUri=r"));
    // The address has to match exactly: a trailing slash, a port, a fragment, a user name, a
    // capital in the host or another scheme each make it a different address. The codes must be
    // complete, appear once and contain neither nothing nor a line break.
    for (const char *refused :
         {"quillory://auth/callback/?desktopCode=d&state=s", "quillory://auth:1/callback?desktopCode=d&state=s",
          "quillory://auth/callback?desktopCode=d&state=s#f", "quillory://Auth/callback?desktopCode=d&state=s",
          "quillory://u@auth/callback?desktopCode=d&state=s", "https://auth/callback?desktopCode=d&state=s",
          "quillory://auth/callback?desktopCode=d", "quillory://auth/callback?code=c&state=s&oauthState=o",
          "quillory://auth/callback?desktopCode=d&state=s&state=s", "quillory://auth/callback?desktopCode=d%0A&state=s",
          "quillory://auth/callback?desktopCode=&state=s"})
        EXPECT_FALSE(parse(refused)) << refused;
    EXPECT_FALSE(parse("quillory://auth/callback?state=s&desktopCode=" + std::string(8200, 'a')));
}


// ---- restore --------------------------------------------------------------------

constexpr const char *ME = "/auth/me";
// These are the texts a snapshot carries for the user. The first is for a service that no
// connection reaches; a service that does answer, even with 503, leads to the second when the
// stored token has run out.
const std::string UNREACHABLE = "Can't reach Tandrel. Check your connection; Quillory will retry automatically.";
const std::string EXPIRED = "Session expired. Please sign in again.";

// The check_session command, with the manual clock moved on through the
// refresh's back-offs (a service that cannot be reached is tried thrice).
std::expected<quillory_contracts::AuthSnapshot, std::string> check(SignIn &b) {
    // The command runs as a task of its own because this thread has to move the manual clock while
    // it waits; called directly, a back-off would sleep for good.
    auto task = rt::spawn(rt::process_runtime(), auth::commands::check_session(*process->shell, b.shared));
    while (!task.is_finished()) {
        // Waits up to 20 ms of real time for a sleeper on the manual clock and then jumps ten
        // seconds to wake it. With no sleeper the loop just looks again whether the task is done.
        if (b.clock.wait_for_sleepers(1, std::chrono::milliseconds(20))) b.clock.advance(std::chrono::seconds(10));
    }
    // Two results are nested here: value() unwraps the task's own outcome, and the command's
    // success or error is what the caller gets.
    return task.join_blocking().value();
}

TEST(SessionRestore, LeavesOneShapeForEachKindOfStoredSession) {
    struct Row {
        const char *name;
        // Counted from the bench's current time: 600'000 is ten minutes ahead, -1 is one
        // millisecond past, and 0 puts the expiry at the very moment of the check.
        std::optional<std::int64_t> expires_in_ms;  // none: nothing stored
        std::string refresh;
        std::optional<Reply> me;
        std::optional<Reply> refreshed;
        bool unreachable = false;
        AuthStatus status;
        std::optional<std::string> error;
        bool has_refresh_token;
        // An expired session still names its user, so the page can say whose sign-in ran out; only
        // the row with nothing stored has none.
        bool keeps_user;
    };
    const Reply network_gone = Reply::json("{}");
    // The refresh token is kept when the refresh fails through trouble at the service or on the
    // network, and given up when the service calls it revoked. For an unexpired session a 503
    // changes nothing, while a 401 leads to a refresh.
    const Row rows[] = {
        {"nothing stored", std::nullopt, "", {}, {}, false, AuthStatus::unauthenticated, {}, false, false},
        {"unexpired and confirmed", 600'000, "refresh-1", Reply::json(R"({"user":{"id":"user-1","email":"e"}})"), {},
         false, AuthStatus::authenticated, {}, true, true},
        {"unexpired, service in trouble", 600'000, "refresh-1", Reply::json("{}", 503), {}, false,
         AuthStatus::authenticated, {}, true, true},
        {"unexpired, refused, refreshed", 600'000, "refresh-1", Reply::json("{}", 401),
         Reply::json(refresh_reply("access-2", "refresh-2", 3600)), false, AuthStatus::authenticated, {}, true, true},
        {"unexpired, refused, no refresh credential", 600'000, "", Reply::json("{}", 401), {}, false,
         AuthStatus::session_expired, EXPIRED, false, true},
        {"expired, refreshed", -1, "refresh-1", {}, Reply::json(refresh_reply("access-2", "refresh-2", 3600)), false,
         AuthStatus::authenticated, {}, true, true},
        {"expired, no refresh credential", 0, "", {}, {}, false, AuthStatus::session_expired, EXPIRED, false, true},
        {"expired, service answers 503", -1, "refresh-1", {}, Reply::json("{}", 503), false,
         AuthStatus::session_expired, EXPIRED, true, true},
        {"expired, network failure", -1, "refresh-1", {}, {}, true, AuthStatus::session_expired, UNREACHABLE, true, true},
        {"expired, refresh credential revoked", -1, "refresh-1", {},
         Reply::json(R"({"code":"AUTH_REFRESH_REVOKED"})", 401), false, AuthStatus::session_expired, EXPIRED, false,
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<std::string> base;
        // A port nobody listens on makes the connection itself fail, which is a different case
        // from a service that answers with an error.
        if (row.unreachable) base = "https://127.0.0.1:" + std::to_string(FakeServer::unused_port());
        SignIn b;
        SignIn *bench = &b;
        std::unique_ptr<SignIn> elsewhere;
        if (base) {
            elsewhere = std::make_unique<SignIn>();
            bench = elsewhere.get();
            // A service takes its addresses when it is constructed, so the unreachable case needs
            // a new one over the same clocks and client. It starts without a store, unregistered
            // and at its own generation, and the next steps make up for each of these.
            bench->shared = std::make_shared<auth::SharedAuthService>(
                *base, *base, auth::AuthServiceOptions{&bench->clock, &bench->wall, bench->client});
            run(bench->parts().core.install_storage(bench->storage));
            process->shell->states().manage(bench->shared);
            while (bench->lifecycle().generation() <= last_emitted_generation()) bench->lifecycle().invalidate(false);
        }
        std::optional<StoredCredentials> stored;
        if (row.expires_in_ms) {
            stored = bench->credentials(*row.expires_in_ms, row.refresh);
            // Written straight to disk and not through a sign-in, so the service knows nothing of
            // the session in memory and has to restore it.
            ASSERT_TRUE(bench->storage->store_credentials(*stored));
        }
        if (row.me) bench->answer("GET", ME, *row.me);
        if (row.refreshed) bench->answer("POST", REFRESH, *row.refreshed);

        auto snapshot = check(*bench);
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_EQ(snapshot->status, row.status);
        EXPECT_EQ(snapshot->error, row.error);
        EXPECT_EQ(snapshot->has_refresh_token, row.has_refresh_token);
        EXPECT_EQ(snapshot->user.has_value(), row.keeps_user);
        if (row.keeps_user) {
            EXPECT_EQ(snapshot->user->id, "user-1");
        }
        if (row.status == AuthStatus::authenticated) {
            // The expiry is read back from disk. After a refresh the snapshot therefore agrees
            // only if the new tokens were also stored, not just held in memory.
            const std::int64_t expiry = bench->stored().token_expiry_ms;
            EXPECT_EQ(snapshot->token_expiry_ms, expiry);
        } else {
            EXPECT_EQ(snapshot->token_expiry_ms, std::nullopt);
        }
        const auto event = process->events.wait_for_payload("auth-state-changed");
        ASSERT_TRUE(event);
        // The snapshot goes through the same JSON conversion that the page receives, so the event
        // and the command's answer must spell the status alike.
        EXPECT_EQ((*event)["status"], Json::parse(platform::json::ipc_body(*snapshot))["status"]);
        process->events.clear();
    }
}

TEST(SessionRestore, UnreadableStoresAnEmptyTokenAndAnUnopenedStore) {
    {
        SCOPED_TRACE("written under another key");
        SignIn b;
        // A second store over the same folder writes a well-formed record that the bench's own key
        // cannot open. The user is told so, and the file stays where it is.
        auto other = auth::SecureStorage::create(b.storage->path().parent_path()).value();
        ASSERT_TRUE(other->install_key(auth::storage::StorageKey{42}));
        ASSERT_TRUE(other->store_credentials(b.credentials(600'000)));
        auto snapshot = check(b);
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_EQ(snapshot->status, AuthStatus::session_expired);
        EXPECT_EQ(snapshot->error, "Stored credentials are invalid. Please sign in again.");
        EXPECT_TRUE(std::filesystem::exists(b.file()));
    }
    {
        SCOPED_TRACE("damaged envelope");
        SignIn b;
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the check reads it. Unlike a record under another key, a file that is no envelope counts
        // as no session, without an error.
        std::ofstream(b.file()) << "{not json";
        auto snapshot = check(b);
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_EQ(snapshot->status, AuthStatus::unauthenticated);
        EXPECT_EQ(snapshot->error, std::nullopt);
    }
    {
        SCOPED_TRACE("empty access token");
        SignIn b;
        StoredCredentials stored = b.credentials(600'000);
        // The expiry is still ten minutes ahead, so only the missing token can be why the record
        // counts as signed out and the service is never asked.
        stored.access_token.clear();
        ASSERT_TRUE(b.storage->store_credentials(stored));
        auto snapshot = check(b);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->status, AuthStatus::unauthenticated);
        EXPECT_EQ(b.server.request_count(), 0u);
    }
    {
        SCOPED_TRACE("before init_auth");
        SignIn b;
        // The new service gets no store installed, which is the state before init_auth. The check
        // fails, the status stays at loading and nothing is announced, so the page does not take
        // the user for signed out.
        b.shared = std::make_shared<auth::SharedAuthService>(b.server.base_url(), b.server.base_url(),
                                                             auth::AuthServiceOptions{&b.clock, &b.wall, b.client});
        process->shell->states().manage(b.shared);
        auto failed = check(b);
        EXPECT_EQ(failed.error(), "Storage not initialized");
        EXPECT_EQ(b.stored_state().status, AuthStatus::loading);
        EXPECT_EQ(process->events.count("auth-state-changed"), 0u);
    }
}

TEST(SessionRestore, InitAuthOpensTheStoreOnceAndASecondCallLeavesTheKeyAlone) {
    SignIn b;
    int reads = 0;
    auth::AuthServiceOptions options{&b.clock, &b.wall, b.client};
    // Takes the place of the keyring. Counting its calls shows whether the second init_auth asks
    // for the key again.
    options.key_loader = [&reads](const std::filesystem::path &folder, std::string_view identifier)
        -> std::expected<auth::storage::StorageKey, std::string> {
        ++reads;
        EXPECT_EQ(identifier, "com.tandrel.quillory");
        EXPECT_EQ(folder.filename(), "com.tandrel.quillory");
        auth::storage::StorageKey key{};
        // These bytes (1, 4, 7 and so on) match the key of the bench's own store: the record
        // written through b.storage below is readable once init_auth has installed this one.
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
        return key;
    };
    b.shared = std::make_shared<auth::SharedAuthService>(b.server.base_url(), b.server.base_url(), options);
    process->shell->states().manage(b.shared);
    ASSERT_TRUE(b.storage->store_credentials(b.credentials(600'000)));
    b.answer("GET", ME, Reply::json(R"({"user":{"id":"user-1","email":"e"}})"));
    ASSERT_TRUE(run(auth::commands::init_auth(*process->shell, b.shared)));
    ASSERT_TRUE(run(auth::commands::init_auth(*process->shell, b.shared)));
    EXPECT_EQ(reads, 1);
    // Opening the store announces nothing by itself; the session is restored by the check that
    // follows.
    EXPECT_EQ(process->events.count("auth-state-changed"), 0u);
    auto snapshot = check(b);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->status, AuthStatus::authenticated);

    auth::AuthServiceOptions refusing{&b.clock, &b.wall, b.client};
    refusing.key_loader = [](const std::filesystem::path &, std::string_view)
        -> std::expected<auth::storage::StorageKey, std::string> { return std::unexpected(std::string("SECURE_STORAGE_KEY_MISSING: x")); };
    auto locked = std::make_shared<auth::SharedAuthService>(b.server.base_url(), b.server.base_url(), refusing);
    // The loader's own message is kept behind a fixed prefix, so its leading code still reaches
    // the caller.
    EXPECT_EQ(run(auth::commands::init_auth(*process->shell, locked)).error(),
              "Failed to load secure storage key: SECURE_STORAGE_KEY_MISSING: x");
}

// ---- logout ----------------------------------------------------------------------

// A new service over the same folder and key, as the next start makes it.
AuthStatus next_start(SignIn &b) {
    auto storage = auth::SecureStorage::create(b.storage->path().parent_path()).value();
    auth::storage::StorageKey key{};
    // Must produce the same bytes as the bench's key. With another key a session left on disk
    // would be unreadable, and the status would be wrong for a different reason.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
    EXPECT_TRUE(storage->install_key(key));
    auto shared = std::make_shared<auth::SharedAuthService>(b.server.base_url(), b.server.base_url(),
                                                            auth::AuthServiceOptions{&b.clock, &b.wall, b.client});
    run(shared->service().parts().core.install_storage(std::shared_ptr<auth::SecureStorage>(std::move(storage))));
    // The service is ready to confirm user-1, so a session left behind would come back as
    // authenticated. That is what gives an "unauthenticated" result its meaning.
    b.answer("GET", ME, Reply::json(R"({"user":{"id":"user-1","email":"e"}})"));
    // Calls the service directly and not through the command, so this imitated start announces
    // nothing and the event counts in the calling tests stay right.
    auto restored = run(shared->service().check_session());
    EXPECT_TRUE(restored) << restored.error();
    return shared->service().get_state().status;
}

TEST(Logout, IsFinalOnDiskAndTellsTheServiceWithTheBearer) {
    SignIn b;
    b.sign_in(b.credentials(600'000));
    // A backup next to the credentials file could bring the session back, so the sign-out has to
    // remove both.
    std::ofstream(b.file().parent_path() / "auth_credentials.bak") << "old";
    b.answer("POST", "/auth/logout", Reply::json("{}"));
    ASSERT_TRUE(run(auth::commands::logout(*process->shell, b.shared)));
    EXPECT_FALSE(std::filesystem::exists(b.file()));
    EXPECT_FALSE(std::filesystem::exists(b.file().parent_path() / "auth_credentials.bak"));
    const auto sent = b.server.requests().back();
    EXPECT_EQ(sent.path, "/auth/logout");
    // The token is taken before the file is deleted; afterwards there would be nothing left to
    // tell the service with.
    EXPECT_EQ(sent.header("Authorization"), "Bearer access-1");
    EXPECT_EQ(sent.body, "");
    const auto event = process->events.wait_for_payload("auth-state-changed");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["status"], "unauthenticated");
    EXPECT_EQ((*event)["sessionGeneration"], b.lifecycle().generation());
    EXPECT_EQ(next_start(b), AuthStatus::unauthenticated);
    auto after = run(auth::commands::get_auth_state(b.shared));
    EXPECT_EQ(after->status, AuthStatus::unauthenticated);
    EXPECT_EQ(after->state_revision, 0u);
    // Still the one event of the sign-out: neither the imitated start nor reading the state has
    // added another.
    EXPECT_EQ(process->events.count("auth-state-changed"), 1u);

    // A refresh asked for while signed out fails and still announces the state.
    EXPECT_EQ(run(auth::commands::refresh_tokens(*process->shell, b.shared)).error(), "No stored credentials");
    // The index counts from zero, so 1 waits for the event after the sign-out's own.
    const auto announced = process->events.wait_for_payload("auth-state-changed", 1);
    ASSERT_TRUE(announced);
    EXPECT_EQ((*announced)["status"], "unauthenticated");
}

// Before init_auth (a store whose key is still on its way) the sign-out
// removes the file unread: no token is known to tell the service.
TEST(Logout, ADeadServiceStillSignsOutAndBeforeInitAuthTheFileGoesUnread) {
    SignIn b;
    const std::string dead = "https://127.0.0.1:" + std::to_string(FakeServer::unused_port());
    b.shared = std::make_shared<auth::SharedAuthService>(dead, dead, auth::AuthServiceOptions{&b.clock, &b.wall, b.client});
    run(b.parts().core.install_storage(b.storage));
    process->shell->states().manage(b.shared);
    while (b.lifecycle().generation() <= last_emitted_generation()) b.lifecycle().invalidate(false);
    // The session is only on disk, never loaded by this service. The sign-out still tries to tell
    // the dead address, so it has read the token from the file.
    ASSERT_TRUE(b.storage->store_credentials(b.credentials(600'000)));
    test_support::LogCapture logs;
    ASSERT_TRUE(run(auth::commands::logout(*process->shell, b.shared)));
    EXPECT_FALSE(std::filesystem::exists(b.file()));
    {
        std::lock_guard lock(logs.lock);
        // Exactly one line is expected, at info level: the failed call to the service is noted but
        // does not make the command fail.
        EXPECT_EQ(std::ranges::count_if(logs.lines,
                                        [](const std::string &l) { return l.starts_with("info Server logout failed: Request failed: "); }),
                  1);
    }

    SignIn unopened;
    ASSERT_TRUE(unopened.storage->store_credentials(unopened.credentials(600'000)));
    std::ofstream(unopened.file().parent_path() / "auth_credentials.bak") << "old";
    // No store is installed on this service, so it has no key to read the record with. Both files
    // still go, and the service hears nothing.
    unopened.shared = std::make_shared<auth::SharedAuthService>(
        unopened.server.base_url(), unopened.server.base_url(),
        auth::AuthServiceOptions{&unopened.clock, &unopened.wall, unopened.client});
    process->shell->states().manage(unopened.shared);
    ASSERT_TRUE(run(auth::commands::logout(*process->shell, unopened.shared)));
    EXPECT_FALSE(std::filesystem::exists(unopened.file()));
    EXPECT_FALSE(std::filesystem::exists(unopened.file().parent_path() / "auth_credentials.bak"));
    EXPECT_EQ(unopened.server.request_count(), 0u);
    EXPECT_EQ(unopened.service().get_state().status, AuthStatus::unauthenticated);
    EXPECT_EQ(next_start(unopened), AuthStatus::unauthenticated);
}

// Replies the fake service holds back until the test lets them go. After a
// minute they all go on their own, so a sign-out that waits for them still
// ends (and the test fails on what it saw) instead of hanging the suite.
class HeldReplies {
public:
    // Blocks the thread that answers the request. The condition is checked before and after each
    // wait, so a release that came first and a spurious wake-up are both handled.
    Reply wait_then(Reply reply) {
        std::unique_lock lock(mutex_);
        // Only the timeout sets `lapsed_`. It also opens the gate for good, so later replies pass
        // without a minute of their own.
        if (!cv_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; })) lapsed_ = open_ = true;
        return reply;
    }
    void release() {
        std::lock_guard lock(mutex_);
        // The gate stays open afterwards, so a reply that arrives after the release is not held.
        open_ = true;
        cv_.notify_all();
    }
    bool lapsed() {
        std::lock_guard lock(mutex_);
        return lapsed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false, lapsed_ = false;
};

// Right after a sign-in: 24 account calls of the page, the first held by a
// slow service and the rest queued behind it, and the page's own storage
// start-up queued as a writer of the shared lock. The sign-out is answered
// while they are all still held, and none of them stores or sends anything
// of the old session afterwards.
TEST(Logout, IsAnsweredBeforeHeldCallsAndNoCallOfTheOldSessionOutlivesIt) {
    SignIn b;
    b.sign_in(b.credentials(60'000));  // under five minutes left: a refresh goes to the service
    HeldReplies held;
    // Refreshes and session checks are both held, since either kind may be the first to reach the
    // service.
    b.server.on("POST", auth_bench::REFRESH, [&](const test_support::RecordedRequest &) {
        return held.wait_then(Reply::json(refresh_reply("access-2", "refresh-2", 3600)));
    });
    b.server.on("GET", ME, [&](const test_support::RecordedRequest &) {
        return held.wait_then(Reply::json(R"({"user":{"id":"user-1","email":"e"}})"));
    });
    b.answer("POST", "/auth/logout", Reply::json("{}"));

    using Snapshot = std::expected<quillory_contracts::AuthSnapshot, std::string>;
    std::vector<rt::JoinHandle<Snapshot>> calls;
    for (int i = 0; i < 24; ++i)
        calls.push_back(rt::spawn(rt::process_runtime(), i % 2 ? auth::commands::check_session(*process->shell, b.shared)
                                                               : auth::commands::refresh_tokens(*process->shell, b.shared)));
    // Sets the scene step by step: one of the 24 calls is at the service, the other 23 wait behind
    // it as operations, and only then does the storage start-up queue for the shared lock. Without
    // these waits the sign-out might overtake calls that had not started.
    ASSERT_TRUE(b.server.wait_for_requests(1));
    while (b.lifecycle().operations_waiting() < 23) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto storage_start = rt::spawn(rt::process_runtime(), auth::commands::init_auth(*process->shell, b.shared));
    while (b.shared->lock.waiting_writers() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto signing_out = rt::spawn(rt::process_runtime(), auth::commands::logout(*process->shell, b.shared));
    // Joined before the replies are released. A sign-out that waited for the held calls would
    // return only after their minute had lapsed, which the next check would show.
    ASSERT_TRUE(signing_out.join_blocking().value());
    EXPECT_FALSE(held.lapsed()) << "the sign-out waited for the held calls";
    EXPECT_FALSE(std::filesystem::exists(b.file()));
    EXPECT_EQ(b.server.requests().back().header("Authorization"), "Bearer access-1");

    held.release();
    // Even the call whose reply brings new tokens ends as superseded; the file check below shows
    // that "access-2" was not written over the deletion.
    for (auto &call : calls) EXPECT_EQ(call.join_blocking().value().error(), auth::SUPERSEDED);
    EXPECT_TRUE(storage_start.join_blocking().value());
    EXPECT_FALSE(std::filesystem::exists(b.file()));
    EXPECT_EQ(run(auth::commands::get_auth_state(b.shared))->status, AuthStatus::unauthenticated);
    // Only the call already at the service when the user signed out reached it.
    std::size_t reached = 0;
    // Each comparison adds 1 or 0, so this counts the requests other than the sign-out. The 23
    // queued calls gave up without sending anything.
    for (const auto &request : b.server.requests()) reached += request.path != "/auth/logout";
    EXPECT_EQ(reached, 1u);
    EXPECT_EQ(next_start(b), AuthStatus::unauthenticated);
}

// The deep-link completion of the sign-in `query` started, run until it has
// stored its session and waits to write the state (whose lock the caller
// holds for reading).
rt::JoinHandle<std::expected<quillory_contracts::AuthSnapshot, std::string>> complete_until_stored(
    SignIn &b, const std::map<std::string, std::string> &query) {
    auto completing = rt::spawn(rt::process_runtime(), auth::commands::handle_auth_callback(
                                                           *process->shell, b.shared, std::nullopt, "dc-1",
                                                           query.at("state"), std::nullopt, std::nullopt));
    // The caller must hold the state lock for reading. Otherwise the completion would take it at
    // once, no writer would ever be seen waiting, and this loop would not end.
    while (b.parts().core.state_lock().waiting_writers() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(b.stored().access_token, "access-new");
    return completing;
}

TEST(BrowserSignIn, ASignInOvertakenAfterStoringPutsTheEarlierRecordBack) {
    SignIn b;
    b.answer("POST", LOGIN_INIT, Reply::json(R"({"loginSession":"ls"})"));
    b.answer("POST", EXCHANGE, Reply::json(exchange_reply()));
    const auto query = query_of(b.start());
    // Starting a sign-in has already written a record holding the fingerprint without tokens. That
    // record, not an empty folder, is what has to come back.
    const StoredCredentials before = b.stored();  // the fingerprint alone
    ASSERT_EQ(before.access_token, "");

    // The completion stores its session, then waits to write the state
    // while the user starts another sign-in and gives up on it.
    auto held = std::make_optional(b.parts().core.state_lock().read());
    auto completing = complete_until_stored(b, query);
    // Moves the session generation on while the completion is stuck behind the read lock. Once the
    // lock is released, the completion finds itself overtaken and undoes its store.
    b.lifecycle().invalidate(false);
    held.reset();
    auto done = completing.join_blocking().value();
    EXPECT_EQ(done.error(), "Auth operation superseded by a session change");
    // Compares the whole record: the new tokens are gone and the fingerprint has survived.
    EXPECT_EQ(b.stored(), before);
    EXPECT_EQ(next_start(b), AuthStatus::unauthenticated);
}

// The same overtaken by a sign-out, which waits for no operation: the
// put-back must not bring the earlier session back over its deletion.
TEST(BrowserSignIn, ASignOutOverASignInThatHasStoredLeavesNeitherSession) {
    SignIn b;
    b.sign_in(b.credentials(600'000));
    b.answer("POST", LOGIN_INIT, Reply::json(R"({"loginSession":"ls"})"));
    b.answer("POST", EXCHANGE, Reply::json(exchange_reply()));
    b.answer("POST", "/auth/logout", Reply::json("{}"));
    const auto query = query_of(b.start());
    // Starting a sign-in leaves the earlier session on disk; it is replaced only when the new one
    // is stored. There is thus an old record that a put-back could restore.
    ASSERT_EQ(b.stored().access_token, "access-1");

    auto held = std::make_optional(b.parts().core.state_lock().read());
    auto completing = complete_until_stored(b, query);
    auto signing_out = rt::spawn(rt::process_runtime(), auth::commands::logout(*process->shell, b.shared));
    // The sign-out has deleted the file and waits to write its state.
    while (b.parts().core.state_lock().waiting_writers() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(std::filesystem::exists(b.file()));
    // Lets both waiting writers go, in whichever order they come. The result has to be the same:
    // the sign-in is superseded and no file returns.
    held.reset();
    EXPECT_EQ(completing.join_blocking().value().error(), auth::SUPERSEDED);
    EXPECT_TRUE(signing_out.join_blocking().value());
    EXPECT_FALSE(std::filesystem::exists(b.file()));
    // The sign-out reports the token that was on disk when it ran, which by then was the new
    // sign-in's and no longer "access-1".
    EXPECT_EQ(b.server.requests().back().header("Authorization"), "Bearer access-new");
    EXPECT_EQ(next_start(b), AuthStatus::unauthenticated);
}


// ---- the command frame ------------------------------------------------------------

// A call as the dashboard's page makes it.
platform::shell::CommandResult invoke(const std::string &command, Json body) {
    // Goes through the shell by command name under the dashboard's label, so reading the arguments
    // and shaping the error are covered too, which direct calls to the commands skip.
    return test_support::call_through_shell(*process->shell, command, std::move(body), "dashboard");
}

// Makes an operation throw from within: checking a stored session needs the current time to judge
// its expiry.
struct ThrowingWall final : rt::WallClock {
    rt::WallTime now() const override { throw std::runtime_error("clock gone"); }
};

TEST(AuthCommands, ArgumentsAreReadFirstAndEveryFailureIsANativeError) {
    SignIn b;
    // The state is missing. Errors in the arguments arrive as a plain string, while a failed
    // operation gives an object with code, message and recovery; the page can tell them apart by
    // type.
    const auto missing = invoke("handle_auth_callback", Json{{"desktopCode", "d"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_string()) << missing.error();
    const auto no_redirect = invoke("start_web_login", Json::object());
    ASSERT_FALSE(no_redirect);
    EXPECT_TRUE(no_redirect.error().is_string());
    // Reading the arguments comes before any effect: no flow is pending and no request has gone
    // out.
    EXPECT_FALSE(b.parts().sign_in.pending_auth_flow());
    EXPECT_EQ(b.server.request_count(), 0u);

    // Null and absent codes both reach the operation, which refuses them.
    const auto refused = invoke("handle_auth_callback", Json{{"code", nullptr}, {"state", "s"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (Json{{"code", "AUTH_OPERATION_FAILED"},
                                     {"message", "Could not complete authentication. Please retry."},
                                     {"recovery", "retry"}}));

    b.answer("POST", LOGIN_INIT, Reply::json(R"({"loginSession":"ls"})"));
    const auto url = invoke("start_web_login", Json{{"redirectUri", ""}});
    ASSERT_TRUE(url) << url.error();
    EXPECT_TRUE(url->get<std::string>().starts_with(b.server.base_url() + "/login/quillory?redirect_uri="));
    const auto state = invoke("get_auth_state", Json::object());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["status"], "idle");

    // An operation that panics.
    b.service().cancel_loopback_callback();
    ThrowingWall wall;
    ASSERT_TRUE(b.storage->store_credentials(b.credentials(600'000)));
    // The listener of the earlier start belongs to the service being replaced. It was cancelled
    // above because the destructor reaches only the service that `shared` holds at the end.
    b.shared = std::make_shared<auth::SharedAuthService>(b.server.base_url(), b.server.base_url(),
                                                         auth::AuthServiceOptions{&b.clock, &wall, b.client});
    run(b.parts().core.install_storage(b.storage));
    process->shell->states().manage(b.shared);
    const auto panicked = invoke("check_session", Json::object());
    ASSERT_FALSE(panicked);
    // The exception does not escape the command: the page gets the same kind of error object as
    // for an ordinary failure, without the exception's own text being needed.
    EXPECT_EQ(panicked.error()["code"], "AUTH_OPERATION_FAILED") << panicked.error();
    EXPECT_EQ(panicked.error()["recovery"], "retry");
}

}  // namespace
