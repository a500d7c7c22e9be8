// Where the webviews may go, what the page may open in the desktop's
// handlers, and how the configured windows are taken out of the shell's
// automatic creation.
#include "build_settings.h"
#include "platform/shell/url_pattern.h"
#include "webview_policy/webview_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Accepted addresses below are built from this prefix, so they follow the scheme in the build
// settings instead of repeating it.
const std::string ORIGIN = std::string(build_settings::ASSET_SCHEME) + "://localhost";

TEST(WebviewPolicy, OnlyTheEmbeddedPageOriginIsAllowed) {
    // Many refused rows stay close to the accepted origin and change one part: a port, user info,
    // the host or the scheme. A plain prefix check would not do: "://localhost:8080/index.html"
    // and "://localhost.evil/index.html" under the asset scheme both begin with ORIGIN and must
    // still be refused.
    const std::pair<std::string, bool> cases[] = {
        {ORIGIN + "/index.html", true},
        {ORIGIN + "/", true},
        {ORIGIN + "/settings?tab=general#top", true},
        {ORIGIN + "/assets/x.js", true},
        {std::string(build_settings::ASSET_SCHEME) + "://localhost:8080/index.html", false},
        {std::string(build_settings::ASSET_SCHEME) + "://user@localhost/index.html", false},
        {std::string(build_settings::ASSET_SCHEME) + "://:secret@localhost/index.html", false},
        {std::string(build_settings::ASSET_SCHEME) + "://127.0.0.1/index.html", false},
        {std::string(build_settings::ASSET_SCHEME) + "://localhost.evil/index.html", false},
        {"https://localhost/index.html", false},
        {"https://quillory.tandrel.com/", false},  // on the open pattern, still not a place for the webview
        {"http://localhost/", false},
        {"about:blank", false},
        {"file:///etc/passwd", false},
        {"quillory://auth/callback?code=1", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto &[url, expected] : cases) EXPECT_EQ(webview_policy::allowed(url), expected) << url;
}

// Navigation is judged on two things together, the window's label and the address, and both have
// to pass.
TEST(WebviewPolicy, ThePluginKeepsUnknownWebviewsEverywhere) {
    const auto plugin = webview_policy::plugin();
    EXPECT_EQ(plugin.name, "webview-boundary");
    EXPECT_TRUE(plugin.on_navigation("main", ORIGIN + "/index.html"));
    EXPECT_TRUE(plugin.on_navigation("dashboard", ORIGIN + "/index.html"));
    EXPECT_FALSE(plugin.on_navigation("dashboard", "https://example.com/"));
    // The address is the one accepted for "main" and "dashboard" above, so the refusal can only
    // come from the label.
    EXPECT_FALSE(plugin.on_navigation("other", ORIGIN + "/index.html"));
    // The guard is given no label and refuses even the embedded page, which the plugin lets "main"
    // open.
    EXPECT_FALSE(webview_policy::guard()(ORIGIN + "/index.html"));
    EXPECT_FALSE(webview_policy::guard()("https://example.com/"));
}

// What may follow each form differs: the site takes a path, query and fragment but no space or
// backslash, the product page a query or fragment but no deeper path, the tweet form a query but
// no fragment, and the download and mail forms nothing.
TEST(WebviewPolicy, TheOpenPatternAdmitsExactlyItsFiveForms) {
    const std::string pattern(webview_policy::open_pattern());
    const std::pair<const char *, bool> cases[] = {
        {"https://quillory.tandrel.com", true},
        {"https://quillory.tandrel.com/pricing?x=1#y", true},
        {"https://app.quillory.tandrel.com/account", true},
        {"https://quillory.tandrel.com/a b", false},
        {"https://quillory.tandrel.com/a\\b", false},
        {"https://quilloryXtandrel.com/", false},  // dots are literal
        {"https://quillory.tandrel.com.evil.net/", false},
        {"http://quillory.tandrel.com/", false},
        {"https://tandrel.com/products/quillory", true},
        {"https://tandrel.com/products/quillory?ref=app", true},
        {"https://tandrel.com/products/quillory#top", true},
        {"https://tandrel.com/products/quillory/extra", false},
        {"https://tandrel.com/", false},
        {"https://download.tandrel.com/quillory/latest/linux/Quillory.deb", true},
        {"https://download.tandrel.com/quillory/latest/linux/Quillory.rpm", true},
        {"https://download.tandrel.com/quillory/latest/linux/Quillory.deb?x=1", false},
        {"https://download.tandrel.com/quillory/latest/linux/Quillory.AppImage", false},
        {"https://x.com/intent/tweet", true},
        {"https://x.com/intent/tweet?text=hello", true},
        {"https://x.com/intent/tweet#x", false},
        {"https://x.com/home", false},
        {"mailto:support@tandrel.com", true},
        {"mailto:support@tandrel.com?subject=hi", false},
        {"mailto:someone@tandrel.com", false},
        {"javascript:alert(1)", false},
    };
    // The match has to cover the whole address. With a search, "Quillory.deb?x=1" would pass on
    // the strength of its accepted beginning.
    for (const auto &[url, expected] : cases)
        EXPECT_EQ(platform::shell::matches_whole(pattern, url), expected) << url;
}

// Sets just the two fields the test below relies on; the rest keep their defaults.
platform::shell::WindowDefinition definition(std::string label, bool create) {
    platform::shell::WindowDefinition d;
    d.label = std::move(label);
    d.create = create;
    return d;
}

TEST(WebviewPolicy, PrepareContextTakesTheConfiguredWindows) {
    auto context = platform::shell::generate_context();
    // A wrong pattern and an extra key go in first, so the comparison further down proves that the
    // whole shell entry is replaced, not merged: "other" must be gone as well.
    context.plugins["shell"] = {{"open", "anything"}, {"other", 1}};
    const auto taken = webview_policy::prepare_context(context);
    // Fatal on a mismatch, because the lines below index both entries.
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].label, "main");
    EXPECT_EQ(taken[1].label, "dashboard");
    // The returned definition still says create, while the context's own windows have the flag
    // cleared.
    EXPECT_TRUE(taken[0].create);
    for (const auto &window : context.windows) EXPECT_FALSE(window.create) << window.label;
    EXPECT_EQ(context.plugins["shell"], (platform::shell::Json{{"open", std::string(webview_policy::open_pattern())}}));

    // The pill as configured: hidden, on top, off the taskbar, no frame; the dashboard centred at 1024 x 700.
    EXPECT_FALSE(taken[0].visible);
    EXPECT_TRUE(taken[0].always_on_top && taken[0].skip_taskbar && taken[0].transparent);
    EXPECT_FALSE(taken[0].decorations || taken[0].resizable || taken[0].shadow);
    EXPECT_EQ(taken[0].width, 220);
    EXPECT_EQ(taken[0].height, 50);
    EXPECT_EQ(taken[1].width, 1024);
    // A missing minimum reads as 0 and fails the comparison.
    EXPECT_EQ(taken[1].min_width.value_or(0), 800);
    EXPECT_EQ(taken[1].min_height.value_or(0), 600);

    // Taken once: a second pass finds nothing left to take.
    EXPECT_TRUE(webview_policy::prepare_context(context).empty());
}

// The create flag decides, not the label alone: "dashboard" with it off is not taken, and an
// unknown label is tolerated until its flag is on.
TEST(WebviewPolicy, PrepareContextLeavesOtherWindowsAndRefusesStrangeOnes) {
    platform::shell::AppContext context;
    context.windows = {definition("dashboard", false), definition("extra", false)};
    EXPECT_TRUE(webview_policy::prepare_context(context).empty());
    // The earlier "extra" stays in the list, so the flag is the only difference that leads to the
    // throw.
    context.windows.push_back(definition("extra", true));
    EXPECT_THROW(webview_policy::prepare_context(context), std::logic_error);
}

// Reads the generated context without calling prepare_context, which writes the pattern itself and
// would hide a disagreement between the two.
TEST(WebviewPolicy, ShellOpenSettingAgreesWithTheGeneratedContext) {
    const auto context = platform::shell::generate_context();
    EXPECT_EQ(context.plugins["shell"]["open"], std::string(webview_policy::open_pattern()));
    EXPECT_EQ(context.plugins["deep-link"]["desktop"]["schemes"],
              (platform::shell::Json{"quillory", "quillory-dev"}));
}

}  // namespace
