// A page's call answered long after it was made, in the real window under
// Xvfb: the answer must reach the page that asked, an answer for a page
// that has since reloaded must be dropped, and neither may bring the
// program down. WebKit lets go of the script context of page messages
// after 10 s without any, which leaves the waiting reply holding its last
// reference: the long holds below (12 s, standing for the minutes of a
// cloud take or a stuck stop, whose effect is the same) outlast that, with
// and without a reload in between, more than once. A web process that dies
// (killed here, as a crash or the system's memory killer ends it) takes its
// page with it: the program loads the page again, in both windows.
#include "support/probe_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

TEST(WebviewLateReplyGui, LateAnswersReachTheirPageOrAreDroppedWithoutACrash) {
    const test_support::probe::Sandbox box("webview_late_reply_gui");
    const fs::path out = box.root() / "out";
    // Short and long holds, each long one with the page reloaded in between
    // and again without, the web processes killed, and the page still
    // answering afterwards.
    const std::vector<std::string> plan = {"hold:1", "hold:12", "reload:12", "reload:1", "hold:12", "crash:1", "hold:1"};
    std::vector<std::string> args = {test_support::with_xvfb(), "-s", "-screen 0 1280x900x24", QUILLORY_LATE_REPLY_PROBE,
                                     out.string()};
    args.insert(args.end(), plan.begin(), plan.end());
    const auto outcome = test_support::probe::run(args, box.root() / "stderr.txt");
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << "status " << outcome.status << "\n" << outcome.err.substr(outcome.err.size() > 4000 ? outcome.err.size() - 4000 : 0);
    std::ifstream in(out / "results.json");
    ASSERT_TRUE(in) << "no results in " << out;
    const json results = json::parse(in, nullptr, false);
    ASSERT_TRUE(results.is_object());
    EXPECT_EQ(results["finish"], "complete") << results.dump(2);
    ASSERT_EQ(results["steps"].size(), plan.size()) << results.dump(2);
    int replaced = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(plan[i]);
        const json &step = results["steps"][i];
        if (!plan[i].starts_with("hold")) {
            ++replaced;
            EXPECT_EQ(step["step"], plan[i].substr(0, plan[i].find(':')));
            // Dropped: the page that asked is gone, and no value reaches
            // what WebKit may still run of it.
            EXPECT_FALSE(step["gone_page_heard"].is_object() && step["gone_page_heard"].contains("ok"))
                << step.dump();
            continue;
        }
        EXPECT_EQ(step["answer"], json({{"ok", "dashboard"}}));
        const int seconds = std::stoi(plan[i].substr(plan[i].find(':') + 1));
        EXPECT_GE(step["late_ms"].get<int>(), seconds * 1000 - 50);
    }
    // Every reload and the crash brought a working page back, and the
    // pill's page came back after the crash too.
    EXPECT_EQ(results["pages"], 1 + replaced);
    EXPECT_EQ(results["pill_pages"], 2);
    for (const char *label : {"main", "dashboard"})
        EXPECT_NE(outcome.err.find(std::string("The web process of the ") + label +
                                   " window crashed; loading its page again"),
                  std::string::npos)
            << label;
}

}  // namespace
