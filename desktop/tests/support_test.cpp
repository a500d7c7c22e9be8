// The shared test fixtures do what later tests rely on: the fake HTTPS server
// is trusted by a client that trusts only the test certificate, replies can
// be scripted, delayed, streamed and cut off, the XDG sandbox redirects and
// restores the base directories, the event recorder wakes its waiters, the
// network guard every suite runs with refuses what would leave the loopback
// and fails the suite that asked for it, and a server a test starts ends
// with the test even when the test is killed.
#include "platform/util/xdg.h"
#include "support/event_recorder.h"
#include "support/fake_server.h"
#include "support/scratch.h"
#include "support/test_certificate.h"
#include "support/tied_child.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netdb.h>
#include <string>
#include <thread>

namespace ts = test_support;
using namespace std::chrono_literals;

namespace {

struct CurlResult {
    CURLcode code;
    long status = 0;
    std::string body;
};

struct CurlOptions {
    std::string method = "GET";
    std::string body;
    std::string ca_file;  // empty: the system's trust roots
    long timeout_ms = 10000;
    std::vector<std::string> headers;
};

size_t append(char *data, size_t size, size_t count, void *out) {
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

CurlResult fetch(const std::string &url, const CurlOptions &options = {}) {
    CURL *curl = curl_easy_init();
    CurlResult result{};
    curl_slist *headers = nullptr;
    for (const auto &h : options.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    if (!options.body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

TEST(FakeServer, HttpsIsTrustedOnlyThroughTheTestCertificate) {
    ts::FakeServer server(/*https=*/true);
    server.script("GET", "/v1/ping", ts::Reply::json(R"({"ok":true})"));
    ASSERT_EQ(server.base_url().rfind("https://127.0.0.1:", 0), 0u);

    auto trusted = fetch(server.base_url() + "/v1/ping", {.ca_file = ts::test_certificate().certificate});
    ASSERT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
    EXPECT_EQ(trusted.status, 200);
    EXPECT_EQ(trusted.body, R"({"ok":true})");

    // The system's roots do not know the test certificate.
    auto untrusted = fetch(server.base_url() + "/v1/ping");
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.code);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(FakeServer, ScriptedRepliesAndTheRequestLog) {
    ts::FakeServer server;
    server.script("POST", "/v1/items", ts::Reply::json(R"({"n":1})", 201));
    ts::Reply busy = ts::Reply::json(R"({"error":"busy"})", 503);
    busy.headers.emplace_back("Retry-After", "1");
    server.script("POST", "/v1/items", busy);
    server.on("GET", "/v1/echo", [](const ts::RecordedRequest &request) {
        return ts::Reply::json(request.header("x-app-version").value_or("none"));
    });

    const std::string base = server.base_url();
    EXPECT_EQ(fetch(base + "/v1/items?x=1", {.method = "POST", .body = "first"}).status, 201);
    EXPECT_EQ(fetch(base + "/v1/items", {.method = "POST", .body = "second"}).status, 503);
    EXPECT_EQ(fetch(base + "/v1/items", {.method = "POST", .body = "third"}).status, 503);  // the last repeats
    EXPECT_EQ(fetch(base + "/v1/echo", {.headers = {"X-App-Version: 4.1.21"}}).body, "4.1.21");
    EXPECT_EQ(fetch(base + "/nothing").status, 404);

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/v1/items");
    EXPECT_EQ(log[0].target, "/v1/items?x=1");
    EXPECT_EQ(log[0].body, "first");
    EXPECT_EQ(log[3].header("X-APP-VERSION"), "4.1.21");
}

TEST(FakeServer, DelaysChunksDropsAndRefusedConnections) {
    ts::FakeServer server;
    ts::Reply slow = ts::Reply::json("{}");
    slow.delay = 5s;  // cut short when the server stops
    server.script("GET", "/slow", slow);
    ts::Reply streamed;
    streamed.content_type = "application/octet-stream";
    streamed.chunks = {"abc", "def", "ghi"};
    server.script("GET", "/stream", streamed);
    ts::Reply cut = ts::Reply::json(R"({"never":"arrives"})");
    cut.drop = true;
    server.script("GET", "/cut", cut);

    const std::string base = server.base_url();
    EXPECT_EQ(fetch(base + "/slow", {.timeout_ms = 200}).code, CURLE_OPERATION_TIMEDOUT);
    auto streamed_result = fetch(base + "/stream");
    EXPECT_EQ(streamed_result.code, CURLE_OK);
    EXPECT_EQ(streamed_result.body, "abcdefghi");
    auto cut_result = fetch(base + "/cut");
    EXPECT_NE(cut_result.code, CURLE_OK);
    EXPECT_EQ(cut_result.body, "");
    EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(ts::FakeServer::unused_port()) + "/").code,
              CURLE_COULDNT_CONNECT);
    server.stop();
}

// A test whose server is asked nothing stops it moments after making it,
// often before the listening thread has begun; that stop must still end it
// (otherwise the test waits for the listener for ever).
TEST(FakeServer, AServerStoppedAsSoonAsItIsMadeEnds) {
    for (int i = 0; i < 20; ++i) {
        ts::FakeServer plain;
        plain.stop();
        ts::FakeServer secure(true);  // stopped by its destructor
    }
}

TEST(XdgSandbox, RedirectsAndRestoresTheBaseDirectories) {
    const char *before = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = before ? before : "<unset>";
    std::filesystem::path root;
    {
        ts::XdgSandbox sandbox;
        root = sandbox.root();
        EXPECT_EQ(platform::util::xdg::config_dir(), sandbox.config());
        EXPECT_EQ(platform::util::xdg::data_dir(), sandbox.data());
        EXPECT_EQ(platform::util::xdg::cache_dir(), sandbox.cache());
        EXPECT_EQ(platform::util::xdg::runtime_dir(), sandbox.runtime());
        EXPECT_TRUE(std::filesystem::is_directory(sandbox.config()));
        EXPECT_EQ(root.string().rfind(std::getenv("QUILLORY_TEST_TMP"), 0), 0u);
    }
    const char *after = std::getenv("XDG_CONFIG_HOME");
    EXPECT_EQ(after ? after : "<unset>", saved);
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(EventRecorder, WaitersWakeWhenTheEventArrives) {
    ts::EventRecorder recorder;
    std::thread emitter([&] {
        recorder.record("transcription-state-changed", {{"phase", "capturing"}});
        recorder.record("audio-levels", {0.1, 0.2});
        recorder.record("transcription-state-changed", {{"phase", "idle"}});
    });
    auto second = recorder.wait_for_payload("transcription-state-changed", 1);
    emitter.join();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["phase"], "idle");
    EXPECT_EQ(recorder.count("audio-levels"), 1u);
    EXPECT_FALSE(recorder.wait_for("never-sent", 1, 10ms));
}

// ---- The network guard (tools/testing/network_guard.c) -----------------------

struct CommandRun {
    int status = -1;
    std::string output;  // standard output and error
};

CommandRun run_command(const std::string &command) {
    CommandRun run;
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each call a program makes, made by Python's socket module (the C
// library's resolver and sockets, as any program's) in a process of its own
// under the guard: what the call answered, and what the guard wrote down
// ("" when it let the call through, or refused it without counting it).
TEST(NetworkGuard, RefusesWhatWouldLeaveTheLoopbackAndListsWhatWasAsked) {
    struct Row {
        const char *name;
        const char *call;      // Python, with `socket` imported
        const char *answered;  // "ok", or the errno name of the refusal
        const char *listed;
    };
    // 192.0.2.1 and 2001:db8::1 are documentation addresses: nothing would
    // answer there if the guard let a call through.
    const Row rows[] = {
        {"an outside name", "socket.getaddrinfo('guard-check.invalid', 80)", "EAI_NONAME",
         "tried to resolve guard-check.invalid outside the loopback"},
        {"the loopback's names", "socket.getaddrinfo('localhost', 80); socket.getaddrinfo('127.0.0.1', 80)", "ok", ""},
        {"a connection outside", "socket.socket().connect(('192.0.2.1', 80))", "ENETUNREACH",
         "tried to connect to 192.0.2.1 port 80 outside the loopback"},
        {"a connection outside over IPv6", "socket.socket(socket.AF_INET6).connect(('2001:db8::1', 80))",
         "ENETUNREACH", "tried to connect to 2001:db8::1 port 80 outside the loopback"},
        {"a connection on the loopback", "socket.socket().connect(('127.0.0.1', 9))", "ECONNREFUSED", ""},
        {"a datagram outside", "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('192.0.2.1', 9))",
         "ENETUNREACH", "tried to send to 192.0.2.1 port 9 outside the loopback"},
        {"a datagram socket connected outside, which sends nothing",
         "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).connect(('192.0.2.1', 443))", "ENETUNREACH", ""},
        {"a name server", "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).connect(('192.0.2.1', 53))",
         "ENETUNREACH", "tried to connect to 192.0.2.1 port 53 outside the loopback"},
        {"a name server on the loopback", "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('127.0.0.53', 53))",
         "ENETUNREACH", "tried to send to 127.0.0.53 port 53 outside the loopback"},
    };
    const char *guard = std::getenv("QUILLORY_NETWORK_GUARD");
    ASSERT_TRUE(guard && *guard);
    ts::ScratchDir scratch("network-guard");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto log = scratch.path() / "asked.log";
        std::filesystem::remove(log);
        const std::string script = "import errno, socket\n"
                                   "try:\n    " + std::string(row.call) + "\n    print('ok')\n"
                                   "except socket.gaierror as e:\n"
                                   "    print('EAI_NONAME' if e.errno == socket.EAI_NONAME else e)\n"
                                   "except OSError as e:\n    print(errno.errorcode[e.errno])\n";
        std::ofstream(scratch.path() / "call.py") << script;
        const CommandRun run = run_command("LD_PRELOAD='" + std::string(guard) + "' QUILLORY_NETWORK_GUARD_LOG='" +
                                    log.string() + "' /usr/bin/python3 '" + (scratch.path() / "call.py").string() + "'");
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find(std::string(row.answered) + "\n"), std::string::npos) << run.output;
        const std::string listed = read_file(log);
        if (*row.listed)
            EXPECT_NE(listed.find(row.listed), std::string::npos) << listed;
        else
            EXPECT_EQ(listed, "");
    }
}

// A suite of this program asks for an outside name when this variable is set.
constexpr const char *ASK_OUTSIDE = "QUILLORY_GUARD_CHILD_ASKS_OUTSIDE";

TEST(NetworkGuard, ASuiteThatAskedOutsideFailsWithWhatItAsked) {
    if (std::getenv(ASK_OUTSIDE)) GTEST_SKIP() << "the child itself";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const CommandRun asked = run_command(std::string(ASK_OUTSIDE) + "=1 '" + self + "' --gtest_filter=NetworkGuardChild.*");
    EXPECT_EQ(asked.status, 1) << asked.output;
    EXPECT_NE(asked.output.find("[  PASSED  ] 1 test."), std::string::npos) << asked.output;
    EXPECT_NE(asked.output.find("FAILED: the run asked the world outside the loopback"), std::string::npos)
        << asked.output;
    EXPECT_NE(asked.output.find("tried to resolve guard-child.invalid outside the loopback"), std::string::npos)
        << asked.output;
    const CommandRun quiet = run_command("'" + self + "' --gtest_filter=NetworkGuardChild.*");
    EXPECT_EQ(quiet.status, 0) << quiet.output;
}

TEST(NetworkGuardChild, AsksForAnOutsideNameWhenTold) {
    if (!std::getenv(ASK_OUTSIDE)) GTEST_SKIP() << "runs under NetworkGuard.ASuiteThatAskedOutsideFailsWithWhatItAsked";
    addrinfo *found = nullptr;
    EXPECT_NE(::getaddrinfo("guard-child.invalid", "80", nullptr, &found), 0);
    if (found) ::freeaddrinfo(found);
}

}  // namespace

namespace {

constexpr const char *KILLED_TEST = "QUILLORY_SUPPORT_KILLED_TEST";

}  // namespace

// The test that TiedChild.EndsWithATestThatIsKilled runs and kills: it
// starts a long sleeper on its own output and dies without a destructor.
TEST(TiedChild, KilledTestLeavesASleeper) {
    if (!std::getenv(KILLED_TEST)) GTEST_SKIP() << "runs under TiedChild.EndsWithATestThatIsKilled";
    std::printf("sleeper %d\n", ts::spawn_tied_to_test({"sleep", "600"}));
    std::fflush(stdout);
    ::raise(SIGKILL);
}

// A test's output stays open as long as anything it started holds it, and
// ctest waits for its end: a sleeper outliving its killed test would turn
// the crash into a hang at the time-out.
TEST(TiedChild, EndsWithATestThatIsKilled) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::setenv(KILLED_TEST, "1", 1);
    const pid_t test = ts::spawn_tied_to_test({std::filesystem::read_symlink("/proc/self/exe").string(),
                                               "--gtest_filter=TiedChild.KilledTestLeavesASleeper"},
                                              fds[1]);
    ::unsetenv(KILLED_TEST);
    ::close(fds[1]);
    std::string said;
    bool ended = false;
    for (;;) {
        // A bound for a broken test, not a timing: the output ends as soon
        // as the sleeper has.
        pollfd ready{fds[0], POLLIN, 0};
        if (::poll(&ready, 1, 30'000) <= 0) break;
        char chunk[4096];
        const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
        if (got <= 0) {
            ended = got == 0;
            break;
        }
        said.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(test, &status, 0), test);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << said;
    const auto at = said.find("sleeper ");
    ASSERT_NE(at, std::string::npos) << said;
    const pid_t sleeper = std::stoi(said.substr(at + 8));
    EXPECT_TRUE(ended) << "the sleeper kept the killed test's output open";
    if (!ended) ::kill(sleeper, SIGKILL);
}
