// The page's layers inside the program's own webview under Xvfb, with real
// X keys and clicks (see page_layers_probe/probe_main.cpp): the first Tab
// enters the first-run dialog although it opened without taking the focus,
// the title band minimises the window above that dialog and above the
// session-expired overlay, and the model the real start-up restore refused
// (a file of the right size and the wrong content) says why on its row.
// The pictures are kept in test-output/page-layers of the build tree.
#include "support/probe_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

using namespace test_support::probe;

namespace {

std::vector<std::string> xvfb(std::vector<std::string> args) {
    std::vector<std::string> all{test_support::with_xvfb(), "-s", "-screen 0 1280x900x24"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

json only(const std::vector<json> &events, const std::string &key) {
    const auto found = with_key(events, key);
    return found.size() == 1 ? found[0]["value"] : json();
}

TEST(PageLayersGui, TheBandWorksAboveEveryOverlayTheFirstTabEntersTheFirstRunDialogAndARefusedModelSaysWhy) {
    Sandbox box("page_layers_gui");
    const Outcome o = run(xvfb({QUILLORY_PAGE_LAYERS_PROBE}), box.root() / "out" / "stderr.txt");
    const auto events = box.events();
    ASSERT_EQ(exit_code(o), 0) << o.err;
    ASSERT_TRUE(with_key(events, "failed").empty()) << with_key(events, "failed")[0] << o.err;
    ASSERT_EQ(with_key(events, "done").size(), 1u) << o.err;

    // The first-run dialog left the focus where it was; one X Tab put it inside.
    EXPECT_EQ(only(events, "onboardingOpened"), json({{"bodyHasFocus", true}}));
    EXPECT_EQ(only(events, "firstTab")["inside"], true) << only(events, "firstTab");
    // An X click on the band's Minimize reached the window, above the dialog and above the overlay.
    EXPECT_EQ(only(events, "bandUnderDialog"), json({{"minimised", 1}, {"dialogOpen", true}}));
    EXPECT_EQ(only(events, "bandUnderOverlay"), json({{"minimised", 2}, {"overlayOpen", true}}));
    // Escape completed the dialog, and the page took the focus.
    EXPECT_EQ(only(events, "afterOnboarding"), "MAIN");

    // The restore refused the saved model's damaged file; its row says why and offers the repair.
    const json row = only(events, "refusedRow");
    ASSERT_TRUE(row.is_object()) << o.err;
    const std::string refusal = row["refusal"];
    EXPECT_TRUE(refusal.starts_with("Whisper Large v3 Turbo (Q5) could not be loaded: its files failed the integrity "
                                    "check (Model SHA-256 mismatch for "))
            << refusal;
    EXPECT_TRUE(refusal.ends_with("Select it to download it again.")) << refusal;
    EXPECT_EQ(row["downloadAgain"], true);
    EXPECT_EQ(row["fitsSideways"], true);

    // At 800 px the status line keeps a line each for its title and detail.
    const json home = only(events, "home800");
    EXPECT_EQ(home["title"], true) << home;
    EXPECT_EQ(home["detail"], true) << home;

    const fs::path shots = fs::path(std::getenv("QUILLORY_BINARY_DIR")) / "test-output" / "page-layers";
    fs::create_directories(shots);
    for (const char *name : {"onboarding", "session-expired", "damaged-model", "home-800"}) {
        const fs::path png = box.root() / "out" / (std::string(name) + ".png");
        ASSERT_TRUE(fs::exists(png)) << name;
        EXPECT_GT(fs::file_size(png), 1000u);
        fs::copy_file(png, shots / (std::string(name) + ".png"), fs::copy_options::overwrite_existing);
    }
}

}  // namespace
