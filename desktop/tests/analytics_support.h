// Usage analytics against a real HTTPS capture endpoint on 127.0.0.1: real
// settings in "config.json" of a private XDG sandbox, a manual clock for the
// rate window and the retry waits, and the process runtime for the sender.
#pragma once

#include "analytics/analytics.h"
#include "platform/http/client.h"
#include "platform/runtime/clock.h"
#include "storage/config.h"
#include "storage/config_state.h"
#include "support/fake_server.h"
#include "support/scratch.h"
#include "support/test_certificate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace analytics_test {

using nlohmann::json;
using storage::config::Config;

// A key of the service's form that no real project has.
inline const std::string TEST_KEY = "phc_TestOnly0000000000000000000000000000000000000";
inline const std::string STORED_ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The settings of a user who left analytics on, with a valid id.
inline Config consenting() {
    Config config = Config::defaults();
    config.analytics.enabled = true;
    config.analytics.installation_id = STORED_ID;
    return config;
}

inline test_support::Reply ok_reply() { return test_support::Reply::json(R"({"status":"Ok"})"); }
inline std::vector<test_support::Reply> replies_with(const std::vector<int> &codes) {
    std::vector<test_support::Reply> replies;
    for (int code : codes) replies.push_back(test_support::Reply::json(R"({"status":"x"})", code));
    return replies;
}

struct EndpointOptions {
    Config config = consenting();
    // Makes it the process-wide Analytics, as the commands reach it.
    bool install = true;
    // The fake's replies to the capture path in this order, the last one
    // repeating; in place before "app_launched" leaves.
    std::vector<test_support::Reply> replies = {ok_reply()};
};

class Endpoint {
public:
    using Options = EndpointOptions;
    Endpoint() : Endpoint(Options{}) {}
    explicit Endpoint(Options options) : server_(true) {
        // Only the first analytics client of the process is built; it must
        // trust the fake's certificate.
        platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);
        for (auto &reply : options.replies) server_.script("POST", "/i/v0/e/", reply);
        EXPECT_TRUE(Config::save(options.config));
        auto loaded = Config::load();
        EXPECT_TRUE(loaded) << loaded.error();
        config_ = std::make_shared<storage::ConfigState>(loaded ? *loaded : options.config);
        analytics::Settings settings;
        settings.base_url = server_.base_url();
        settings.project_key = TEST_KEY;
        settings.clock = &clock_;
        settings.wall = &clock_.wall();
        analytics_ = analytics::Analytics::start(config_, settings);
        EXPECT_TRUE(analytics_);
        if (analytics_ && options.install) analytics::ANALYTICS.store(analytics_.get());
    }

    ~Endpoint() {
        analytics::ANALYTICS.store(nullptr);
        if (!analytics_) return;
        auto sender = analytics_->sender();
        analytics_.reset();
        // The sender drops what it holds once its Analytics is gone.
        EXPECT_TRUE(sender.join_blocking());
    }

    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    test_support::FakeServer &server() { return server_; }
    platform::runtime::ManualClock &clock() { return clock_; }
    storage::ConfigState &config() { return *config_; }
    analytics::Analytics &analytics() { return *analytics_; }
    const test_support::XdgSandbox &sandbox() const { return sandbox_; }

    // The bodies received so far, in order.
    std::vector<json> bodies() const {
        std::vector<json> out;
        for (const auto &request : server_.requests()) out.push_back(json::parse(request.body, nullptr, false));
        return out;
    }

    // Waits for the `count`-th request and returns its body.
    json body(std::size_t count) {
        EXPECT_TRUE(server_.wait_for_requests(count)) << "request " << count << " never came";
        const auto all = bodies();
        return all.size() >= count ? all[count - 1] : json();
    }

    // Captures `event` and waits until it arrives as request `count`: every
    // event captured before it has then been sent or dropped.
    json capture_and_wait(std::size_t count, const std::string &event = "update_installed") {
        analytics_->capture(event, std::nullopt, std::nullopt, false, 0);
        return body(count);
    }

    // The events that arrived after "app_launched", once every event
    // captured so far has been sent: a last event is captured and awaited.
    std::vector<json> sent_since_launch() {
        analytics_->capture("update_installed", std::nullopt, std::nullopt, false, 0);
        for (std::size_t count = 1;; ++count) {
            if (!server_.wait_for_requests(count)) {
                ADD_FAILURE() << "the last event never came";
                return {};
            }
            auto all = bodies();
            if (all.size() >= count && all[count - 1].value("event", "") == "update_installed") {
                return std::vector<json>(all.begin() + 1, all.begin() + static_cast<std::ptrdiff_t>(count) - 1);
            }
        }
    }

private:
    test_support::XdgSandbox sandbox_;
    test_support::FakeServer server_;
    platform::runtime::ManualClock clock_;
    std::shared_ptr<storage::ConfigState> config_;
    std::shared_ptr<analytics::Analytics> analytics_;
};

}  // namespace analytics_test
