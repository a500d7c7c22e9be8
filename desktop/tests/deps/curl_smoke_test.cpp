// libcurl from Debian works through our build against a real HTTP server
// on 127.0.0.1.
#include <curl/curl.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// libcurl may deliver a reply in several pieces, so the data is appended. The return value must
// equal the bytes received; a different number makes libcurl abort the transfer.
size_t append(char *data, size_t size, size_t count, void *out) {
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

TEST(CurlSmoke, PostsJsonToALoopbackServer) {
    httplib::Server server;
    std::string seen_body, seen_type;
    server.Post("/echo", [&](const httplib::Request &req, httplib::Response &res) {
        seen_body = req.body;
        seen_type = req.get_header_value("Content-Type");
        res.set_content(R"({"ok":true})", "application/json");
    });
    // The system picks a free port, so parallel runs do not compete for a fixed one.
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { server.listen_after_bind(); });
    // bind_to_any_port already listens: a connection made now waits in the backlog.

    CURL *curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
    const std::string body = R"({"text":"hello"})";
    std::string reply;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps the pointer and does not copy the text, so `body` has to live until the
    // transfer ends. This option also turns the request into a POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    // The option is read as a long from variable arguments, hence the L suffix.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    // The code is kept and checked only after the cleanup, so a failed transfer still stops the
    // server and joins its thread.
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Stopping makes `listen_after_bind` return; without it the join would wait forever.
    server.stop();
    thread.join();

    ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply, R"({"ok":true})");
    EXPECT_EQ(seen_body, body);
    EXPECT_EQ(seen_type, "application/json");
}

}  // namespace
