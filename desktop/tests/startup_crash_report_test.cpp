// Crash reporting as the program starts it: the probe (the program's own
// entry) runs without a display, with its DSN pointing at a fake ingest
// server over TLS on 127.0.0.1 and the self-test asked for. The start-up
// check of the web URL is made to fail so the run ends right after crash
// reporting has started and sent its test event; leaving through exit()
// ends the run's session as abnormal.
#include "platform/crash/envelope.h"

#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "support/sanitizer_report.h"
#include "support/test_certificate.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace crash = platform::crash;
using platform::crash::Json;

// Runs the probe with `environment` added to a sandboxed environment and
// waits for it to end.
int run_probe(const fs::path &root, const std::vector<std::pair<std::string, std::string>> &environment) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const char *sub : {"config", "data", "cache", "runtime"}) fs::create_directories(root / sub);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        setenv("QUILLORY_PROBE_OUT", root.c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        for (const char *name : {"QUILLORY_AUTH_PROTOCOL", "VITE_AUTH_PROTOCOL", "VITE_API_URL", "APPIMAGE", "APPDIR"})
            unsetenv(name);
        // Refused right after crash reporting starts: the run ends there.
        setenv("VITE_WEB_URL", "not a url", 1);
        for (const auto &[name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        const std::string err = (root / "stderr.txt").string();
        if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
        ::execl(QUILLORY_STARTUP_PROBE, QUILLORY_STARTUP_PROBE, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(root / "stderr.txt");
    const std::string err{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    test_support::expect_no_sanitizer_report("the start-up probe", err);
    // A death by signal reads as its negated number, so a failure names it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::vector<crash::SessionUpdate> session_updates(const std::vector<test_support::RecordedRequest> &requests) {
    std::vector<crash::SessionUpdate> out;
    for (const auto &request : requests)
        if (auto envelope = crash::parse_envelope(request.body))
            for (const auto &item : envelope->items())
                if (const auto *session = std::get_if<crash::SessionUpdate>(&item)) out.push_back(*session);
    return out;
}

class CrashReportStart : public ::testing::Test {
protected:
    void SetUp() override {
        server_.on("POST", "/api/42/envelope/",
                   [](const test_support::RecordedRequest &) { return test_support::Reply::json(R"({"id":"x"})"); });
        root_ = fs::path(std::getenv("QUILLORY_TEST_TMP")) /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        fs::create_directories(root_);
    }

    std::vector<std::pair<std::string, std::string>> ingest_environment(const std::string &selftest) const {
        return {{"SENTRY_DSN", "https://publickey@127.0.0.1:" + std::to_string(server_.port()) + "/42"},
                {"QUILLORY_PROBE_CRASH_CA", test_support::test_certificate().certificate.string()},
                {"QUILLORY_SENTRY_SELFTEST", selftest}};
    }

    std::string stderr_text() const {
        std::ifstream in(root_ / "stderr.txt");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    test_support::FakeServer server_{true};
    fs::path root_;
};

TEST_F(CrashReportStart, SelftestDeliversExactlyOneFilteredEvent) {
    EXPECT_EQ(run_probe(root_, ingest_environment("1")), 1) << stderr_text();
    const std::string err = stderr_text();
    EXPECT_NE(err.find("Sentry error reporting enabled (release: quillory@4.1.21)"), std::string::npos) << err;
    EXPECT_NE(err.find("Sentry transport target: https://127.0.0.1/42"), std::string::npos) << err;
    EXPECT_EQ(err.find("publickey"), std::string::npos) << "the public key is never logged";

    // The test event carries the run's session start; the refused start then
    // ends the run through exit(), which ends the session as abnormal.
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u) << err;
    auto envelope = crash::parse_envelope(requests[0].body);
    ASSERT_TRUE(envelope) << requests[0].body;
    ASSERT_EQ(envelope->items().size(), 2u);
    ASSERT_EQ(crash::item_type(envelope->items()[0]), "event");
    const auto sessions = session_updates(requests);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions[0].init);
    EXPECT_EQ(sessions[0].status, "ok");
    EXPECT_EQ(sessions[0].errors, 0u);
    EXPECT_EQ(sessions[1].status, "abnormal");
    EXPECT_EQ(sessions[1].sid, sessions[0].sid);
    EXPECT_EQ(sessions[1].release, "quillory@4.1.21");
    EXPECT_EQ(sessions[1].environment, "production");
    const auto *event = std::get_if<crash::Event>(&envelope->items()[0]);
    ASSERT_NE(event, nullptr);
    // The filter replaces free message text with its diagnostic label.
    EXPECT_TRUE(event->message.value_or(event->logentry.value_or("")).starts_with("Quillory diagnostic:"));
    EXPECT_EQ(requests[0].body.find("quillory sentry selftest"), std::string::npos) << requests[0].body;
    EXPECT_EQ(event->release, "quillory@4.1.21");
    EXPECT_EQ(event->environment, "production");
    EXPECT_EQ(event->dist, "x86_64-linux");
    EXPECT_EQ(event->tags.at("os"), "linux");
    EXPECT_EQ(event->tags.at("arch"), "x86_64");
    EXPECT_EQ(event->tags.at("app.distribution"), "release");
    EXPECT_EQ(event->tags.at("app.version"), "4.1.21");
    EXPECT_TRUE(event->tags.contains("app.installer"));
    // Nor does a local path or the machine's name.
    EXPECT_EQ(requests[0].body.find(root_.string()), std::string::npos) << requests[0].body;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    if (std::string_view(host).size() > 3) {
        EXPECT_EQ(requests[0].body.find(host), std::string::npos) << requests[0].body;
    }
}

TEST_F(CrashReportStart, OnlyTheExactValueOneAsksForTheSelftest) {
    for (const char *value : {"true", " 1", "0"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(run_probe(root_, ingest_environment(value)), 1) << stderr_text();
        EXPECT_EQ(stderr_text().find("emitting test event"), std::string::npos);
    }
    // Only the sessions of the three runs, each ended as abnormal by exit().
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto sessions = session_updates(requests);
    ASSERT_EQ(sessions.size(), 3u);
    for (const auto &session : sessions) {
        EXPECT_TRUE(session.init);
        EXPECT_EQ(session.status, "abnormal");
    }
    for (const auto &request : requests) EXPECT_EQ(request.body.find("\"type\":\"event\""), std::string::npos);
}

}  // namespace
