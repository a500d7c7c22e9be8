// The shared test fixtures do what later tests rely on: the fake HTTPS server
// is trusted by a client that trusts only the test certificate, replies can
// be scripted, delayed, streamed and cut off, the XDG sandbox redirects and
// restores the base directories, and the event recorder wakes its waiters.
#include "platform/util/xdg.h"
#include "support/event_recorder.h"
#include "support/fake_server.h"
#include "support/scratch.h"
#include "support/test_certificate.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace
