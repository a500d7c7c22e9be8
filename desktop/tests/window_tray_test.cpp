// The tray menu logic over a fake backend (no panel can show an icon here),
// and one smoke test that loads the real indicator library on a private
// D-Bus session under Xvfb and builds the menu.
#include "platform/log/log.h"
#include "platform/tray/indicator.h"
#include "utils/tray.h"
#include "utils/tray_indicator.h"

#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tray = utils::tray;

namespace {

using test_support::LogCapture;

// Plays the desktop's part: it keeps the last spec it was given, so a test can call the spec's
// on_menu and on_icon handlers itself. A test may also clear present to act as a shell that
// dropped the icon.
class FakeBackend final : public tray::TrayBackend {
public:
    std::expected<void, std::string> create(tray::TrayIconSpec s) override {
        // A refusal comes before spec and present are touched, so a failed setup leaves the fake
        // with no icon.
        if (fail) return std::unexpected("menu could not be built");
        spec = std::move(s);
        present = true;
        return {};
    }
    // Counts each call, even one that finds no icon, so a test can tell how often the backend was
    // asked. The answer describes the state before the call, which is why present is read before
    // it is cleared.
    bool remove(std::string_view id) override {
        ++removals;
        const bool was = present && id == spec.id;
        present = false;
        return was;
    }
    bool fail = false;
    bool present = false;
    int removals = 0;
    tray::TrayIconSpec spec;
};

// Records what the tray logic asks of the application. The lambdas from actions() capture this, so
// the object must stay in place and alive for as long as the handlers may run.
struct Calls {
    int shown = 0;
    int quits = 0;
    std::string show_error;
    std::vector<std::string> reports;
    tray::TrayActions actions() {
        return {
            .show_dashboard = [this]() -> std::expected<void, std::string> {
                ++shown;
                // The attempt is counted first, so shown includes attempts that fail.
                if (!show_error.empty()) return std::unexpected(show_error);
                return {};
            },
            .quit = [this] { ++quits; },
            .capture_err =
                [this](const std::string &message, const std::string &category,
                       const std::vector<std::pair<std::string, std::string>> &data) {
                    // Flattens a report to "message|category|key=value" using the first data pair;
                    // at(0) throws if a report comes without data.
                    reports.push_back(message + "|" + category + "|" + data.at(0).first + "=" + data.at(0).second);
                },
        };
    }
};

// The flags are globals shared by the tests of this process. Each test calls this before
// setup_tray, so its result does not depend on what ran earlier.
void reset_flags() {
    tray::TRAY_SETUP_OK = false;
    tray::TRAY_REMOVED = false;
}

}  // namespace

TEST(TrayMenu, SetupBuildsTheTwoItemMenuAndIcon) {
    reset_flags();
    FakeBackend backend;
    Calls calls;
    ASSERT_TRUE(tray::setup_tray(backend, calls.actions()));
    EXPECT_TRUE(tray::TRAY_SETUP_OK);
    EXPECT_EQ(backend.spec.id, "quillory-main-tray");
    ASSERT_EQ(backend.spec.menu.size(), 2u);
    EXPECT_EQ(backend.spec.menu[0].id, "open_dashboard");
    EXPECT_EQ(backend.spec.menu[0].label, "Open Dashboard");
    EXPECT_EQ(backend.spec.menu[1].id, "quit");
    EXPECT_EQ(backend.spec.menu[1].label, "Quit Quillory");
    EXPECT_FALSE(backend.spec.menu_on_left_click);

    const auto &rgba = backend.spec.rgba;
    // 128 x 128 pixels of four bytes make 65536. The size is asserted because the loop below
    // indexes without bounds checks.
    ASSERT_EQ(rgba.size(), 65'536u);
    // The alpha byte of a pixel is at (row * 128 + column) * 4 + 3; row 127, column 0 gives 65027.
    for (std::uint32_t i = 0; i < 128; ++i) {  // outermost rows and columns are fully transparent
        EXPECT_EQ(rgba[(0 * 128 + i) * 4 + 3], 0);
        EXPECT_EQ(rgba[(127 * 128 + i) * 4 + 3], 0);
        EXPECT_EQ(rgba[(i * 128 + 0) * 4 + 3], 0);
        EXPECT_EQ(rgba[(i * 128 + 127) * 4 + 3], 0);
    }
    // The opaque centre keeps a fully transparent picture from passing.
    EXPECT_EQ(rgba[(64 * 128 + 64) * 4 + 3], 0xff);
}

TEST(TrayMenu, MenuAndIconEventsLeadToDashboardAndQuit) {
    reset_flags();
    FakeBackend backend;
    Calls calls;
    ASSERT_TRUE(tray::setup_tray(backend, calls.actions()));
    backend.spec.on_menu("open_dashboard");
    backend.spec.on_menu("open_dashboard");  // every time, visible or not
    // An id the menu does not have must change neither count.
    backend.spec.on_menu("something_else");
    EXPECT_EQ(calls.shown, 2);
    EXPECT_EQ(calls.quits, 0);

    using K = tray::IconEvent::Kind;
    using B = tray::IconEvent::Button;
    // Each event differs from the accepted left click in one field: the first in its last field,
    // the next two in the button, the other four in the kind.
    for (const tray::IconEvent ignored : {tray::IconEvent{K::click, B::left, false}, {K::click, B::right, true},
                                          {K::click, B::middle, true}, {K::double_click, B::left, true},
                                          {K::enter, B::left, true}, {K::move, B::left, true}, {K::leave, B::left, true}}) {
        backend.spec.on_icon(ignored);
    }
    EXPECT_EQ(calls.shown, 2);
    backend.spec.on_icon({K::click, B::left, true});
    EXPECT_EQ(calls.shown, 3);

    backend.spec.on_menu("quit");
    EXPECT_EQ(calls.quits, 1);
}

TEST(TrayMenu, DashboardFailureIsLoggedAndReported) {
    reset_flags();
    FakeBackend backend;
    Calls calls;
    calls.show_error = "window build failed";
    LogCapture log;
    ASSERT_TRUE(tray::setup_tray(backend, calls.actions()));
    backend.spec.on_menu("open_dashboard");
    // A default-built event is handled like the accepted left click, as the second report shows.
    backend.spec.on_icon({});
    EXPECT_EQ(calls.reports, (std::vector<std::string>{
                                 "show_dashboard from tray menu failed: window build failed|tray|trigger=tray.menu.open_dashboard",
                                 "show_dashboard from tray click failed: window build failed|tray|trigger=tray.left_click"}));
    std::lock_guard guard(log.lock);
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "error Failed to open dashboard: window build failed"),
              log.lines.end());
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                        "error Failed to open dashboard from tray click: window build failed"),
              log.lines.end());
}

TEST(TrayMenu, RemoveTrayRunsOnceAndSaysWhy) {
    struct Case {
        const char *name;
        bool setup_fails;
        bool already_gone;
        std::string expected_line;
    };
    // The three cases tell apart an icon that is removed, one that was set up but vanished, and
    // one that never existed.
    const Case cases[] = {
        {"removed", false, false, "info Tray icon removed"},
        {"shell already dropped it", false, true, "warn remove_tray: tray 'quillory-main-tray' was set up but is already gone"},
        {"setup never succeeded", true, false, "debug remove_tray: no tray to remove (setup never succeeded)"},
    };
    for (const Case &c : cases) {
        // Each case needs fresh flags as well as a fresh backend, or the removal of the case
        // before would carry over.
        reset_flags();
        FakeBackend backend;
        backend.fail = c.setup_fails;
        Calls calls;
        EXPECT_EQ(tray::setup_tray(backend, calls.actions()).has_value(), !c.setup_fails) << c.name;
        EXPECT_EQ(tray::TRAY_SETUP_OK.load(), !c.setup_fails) << c.name;
        // Now remove() answers false although TRAY_SETUP_OK is true, which separates the warning
        // from the debug line.
        if (c.already_gone) backend.present = false;
        // Capturing starts after setup, so lines logged by setup stay out of the exact comparison
        // below.
        LogCapture log;
        tray::remove_tray(backend);
        tray::remove_tray(backend);  // the second call does nothing and logs nothing
        // The backend is asked once even when setup failed.
        EXPECT_EQ(backend.removals, 1) << c.name;
        std::lock_guard guard(log.lock);
        EXPECT_EQ(log.lines, std::vector<std::string>{c.expected_line}) << c.name;
    }
}

// Runs inside `with-xvfb dbus-run-session` (started by the test below).
TEST(TraySmoke, IndicatorLibraryBuildsTheMenuInSession) {
    if (!std::getenv("QUILLORY_TRAY_IN_SESSION")) GTEST_SKIP() << "runs inside the session the next test starts";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto loaded = platform::tray::load_library();
    ASSERT_TRUE(loaded) << loaded.error();
    reset_flags();
    // The icon's file lives in a folder of the temporary folder (a private
    // one here, made by the test below), as long as the icon does.
    const auto icon_folders = [] {
        std::vector<std::string> found;
        // GLib reads TMPDIR once and keeps the answer, so the variable has to be set before this
        // process starts; the next test does that.
        for (const auto &entry : std::filesystem::directory_iterator(g_get_tmp_dir()))
            if (entry.path().filename().string().starts_with("quillory-tray-")) found.push_back(entry.path());
        return found;
    };
    // Starting from none, the single folder counted later must come from this tray.
    ASSERT_TRUE(icon_folders().empty());
    tray::IndicatorTrayBackend backend;
    Calls calls;
    auto built = tray::setup_tray(backend, calls.actions());
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(backend.registry().menu_labels("quillory-main-tray"),
              (std::vector<std::string>{"Open Dashboard", "Quit Quillory"}));
    EXPECT_EQ(icon_folders().size(), 1u);
    // A click on the real menu item reaches the quit path.
    ASSERT_TRUE(backend.registry().activate("quillory-main-tray", "quit"));
    EXPECT_EQ(calls.quits, 1);
    // The quit removes the icon; nothing of it stays in the temporary folder.
    tray::remove_tray(backend);
    EXPECT_TRUE(backend.registry().menu_labels("quillory-main-tray").empty());
    EXPECT_TRUE(icon_folders().empty());
}

// Runs this same binary again, filtered to the test above, inside a virtual display and its own
// bus session. The outer process needs neither.
TEST(TraySmoke, LoadsIndicatorUnderDbusSession) {
    char self[4096];
    // readlink adds no terminating zero, so one byte is held back and set by hand.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const std::string xvfb = test_support::with_xvfb();
    test_support::ScratchDir temporary("tmp");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set after the fork, so only the child's environment changes and the test above still
        // skips in the parent.
        setenv("QUILLORY_TRAY_IN_SESSION", "1", 1);
        setenv("TMPDIR", temporary.path().c_str(), 1);
        execl(xvfb.c_str(), xvfb.c_str(), "dbus-run-session", "--", self,
               "--gtest_filter=TraySmoke.IndicatorLibraryBuildsTheMenuInSession", static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit leaves without running the test program's exit
        // handlers a second time, and 127 fails the status check below.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status to read, so this comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
