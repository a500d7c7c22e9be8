// The page inside the program's own webview under Xvfb: a theme broadcast
// by the dashboard reaches the pill through the native side, and an uncaught
// error of the page reaches a crash-report ingest (a local HTTPS server on
// 127.0.0.1) after the page's allow-list filter and the native privacy
// filter, with nothing of its free text. Pictures of both windows are kept
// in test-output/page of the build tree.
#include "platform/crash/envelope.h"
#include "support/fake_server.h"
#include "support/probe_run.h"
#include "support/test_certificate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace test_support::probe;
namespace crash = platform::crash;

namespace {

std::vector<std::string> xvfb(std::vector<std::string> args) {
    std::vector<std::string> all{test_support::with_xvfb(), "-s", "-screen 0 1280x900x24"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

TEST(PageGui, ThemeReachesThePillAPageErrorReachesTheIngestFilteredAndThePillDrags) {
    Sandbox box("page_gui");
    test_support::FakeServer ingest(true);
    ingest.on("POST", "/api/42/envelope/", [](const test_support::RecordedRequest &) {
        return test_support::Reply::json(R"({"id":"x"})");
    });
    setenv("SENTRY_DSN", ("https://publickey@127.0.0.1:" + std::to_string(ingest.port()) + "/42").c_str(), 1);
    setenv("QUILLORY_PROBE_CRASH_CA", test_support::test_certificate().certificate.c_str(), 1);
    const Outcome outcome = run(xvfb({QUILLORY_PAGE_PROBE}), box.root() / "out" / "stderr.txt");
    unsetenv("QUILLORY_PROBE_CRASH_CA");
    const auto events = box.events();
    ASSERT_EQ(exit_code(outcome), 0) << outcome.err;

    // Both windows drew the page; the dashboard broadcast Light, and both pages followed and stored it.
    for (const char *label : {"main", "dashboard"}) {
        SCOPED_TRACE(label);
        bool drawn = false, light = false;
        for (const auto &e : events) {
            if (e["label"] != label) continue;
            drawn = drawn || e["key"] == "drawn";
            light = light || (e["key"] == "theme" && e["value"] == json({{"id", "light"}, {"stored", "light"}}));
        }
        EXPECT_TRUE(drawn);
        EXPECT_TRUE(light);
    }
    EXPECT_EQ(with_key(events, "chose").at(0)["value"], "light");
    // Without a Secret Service on a session bus the credential store cannot
    // open: the dashboard's sign-in screen says what to do.
    bool named = false;
    for (const auto &e : with_key(events, "settled"))
        named = named || (e["label"] == "dashboard" && e["value"].is_string() &&
                          e["value"].get<std::string>().find("Unlock your OS credential store") != std::string::npos);
    EXPECT_TRUE(named);
    const fs::path shots = fs::path(std::getenv("QUILLORY_BINARY_DIR")) / "test-output" / "page";
    fs::create_directories(shots);
    for (const char *label : {"main", "dashboard"}) {
        const fs::path png = box.root() / "out" / (std::string(label) + ".png");
        ASSERT_TRUE(fs::exists(png)) << label;
        EXPECT_GT(fs::file_size(png), 1000u);
        fs::copy_file(png, shots / (std::string(label) + ".png"), fs::copy_options::overwrite_existing);
    }

    // An X pointer drag of the pill moved its window and saved a position.
    const auto before = with_key(events, "pillBefore");
    const auto after = with_key(events, "pillAfter");
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u) << "the drag did not finish";
    EXPECT_GE(after[0]["value"]["x"].get<int>() - before[0]["value"]["x"].get<int>(), 40);
    EXPECT_EQ(after[0]["value"]["y"], before[0]["value"]["y"]);
    EXPECT_FALSE(before[0]["value"]["inputZones"].empty());
    ASSERT_EQ(with_key(events, "saved").size(), 1u);
    EXPECT_TRUE(with_key(events, "saved")[0]["value"].contains("center_x"));

    // The page's error arrived as one event of the page, reduced by both filters.
    const crash::Event *page_event = nullptr;
    std::vector<crash::Envelope> envelopes;
    for (const auto &request : ingest.requests())
        if (auto envelope = crash::parse_envelope(request.body)) envelopes.push_back(std::move(*envelope));
    for (const auto &envelope : envelopes)
        for (const auto &item : envelope.items())
            if (const auto *event = std::get_if<crash::Event>(&item); event && event->platform == "javascript")
                page_event = event;
    ASSERT_NE(page_event, nullptr) << "no page event among " << envelopes.size() << " envelopes";
    ASSERT_EQ(page_event->exceptions.size(), 1u);
    EXPECT_EQ(page_event->exceptions[0].type, "TypeError");
    EXPECT_TRUE(page_event->exceptions[0].value.value_or("").starts_with("Quillory diagnostic"));
    EXPECT_EQ(page_event->tags.at("window.label"), "dashboard");
    EXPECT_EQ(page_event->release, "quillory@4.1.21");
    for (const auto &request : ingest.requests()) {
        // Not "ada" alone: those are hex digits, and a random event or trace id may hold them.
        EXPECT_EQ(request.body.find("ada@"), std::string::npos) << request.body;
        EXPECT_EQ(request.body.find("/ada"), std::string::npos) << request.body;
        EXPECT_EQ(request.body.find("notes.txt"), std::string::npos) << request.body;
        EXPECT_EQ(request.body.find("Probe failure"), std::string::npos) << request.body;
    }
}

}  // namespace
