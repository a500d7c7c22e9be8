// The update flow inside the program's own webview under Xvfb, against a
// fake download host on 127.0.0.1 (HTTPS, test certificate) and a fake
// AppImage: a shell script that starts the update probe (see
// update_probe/probe_main.cpp) telling it which file it came from. The
// package is another such script. Pictures of the dialog, the progress, the
// failure and the Debian note are kept in test-output/update of the build
// tree.
#include "support/fake_server.h"
#include "support/probe_run.h"
#include "support/test_certificate.h"
#include "support/update_signing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace test_support::probe;

namespace {

constexpr const char *MANIFEST_PATH = "/quillory/latest/latest.json";
constexpr const char *PACKAGE_PATH = "/quillory/4.2.0/Quillory.AppImage";

std::vector<std::string> xvfb(std::vector<std::string> args) {
    std::vector<std::string> all{test_support::with_xvfb(), "-s", "-screen 0 1280x900x24"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fake AppImage: it starts the probe as the AppImage runtime would start
// the program, with APPIMAGE and APPDIR set, and says which build it is.
// The padding after `exec` is never read by the shell; it makes the package
// big enough to arrive in several pieces.
std::string appimage_script(const fs::path &self, const std::string &build, std::size_t padding) {
    const fs::path probe = QUILLORY_UPDATE_PROBE;
    std::string text = "#!/bin/sh\nexport QUILLORY_PROBE_BUILD=" + build + "\nexport APPIMAGE='" + self.string() +
                       "'\nexport APPDIR='" + probe.parent_path().string() + "'\nexec '" + probe.string() + "' \"$@\"\n";
    for (std::size_t i = 0; text.size() < padding; ++i) text += "# " + std::string(76, static_cast<char>('a' + i % 26)) + "\n";
    return text;
}

void keep_pictures(const fs::path &out, const std::vector<std::string> &names) {
    const fs::path shots = fs::path(std::getenv("QUILLORY_BINARY_DIR")) / "test-output" / "update";
    fs::create_directories(shots);
    for (const auto &name : names) {
        const fs::path png = out / name;
        ASSERT_TRUE(fs::exists(png)) << name;
        EXPECT_GT(fs::file_size(png), 1000u) << name;
        fs::copy_file(png, shots / name, fs::copy_options::overwrite_existing);
    }
}

std::vector<json> values(const std::vector<json> &events, const std::string &key) {
    std::vector<json> list;
    for (const auto &e : with_key(events, key)) list.push_back(e["value"]);
    return list;
}

class UpdateGui : public ::testing::Test {
protected:
    // A sandbox of its own per test: each runs a program of its own.
    UpdateGui() : box(std::string("update_gui_") + ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

    void SetUp() override {
        fs::create_directories(app_dir);
        setenv("QUILLORY_PROBE_UPDATE_URL", (host.base_url() + MANIFEST_PATH).c_str(), 1);
        setenv("QUILLORY_PROBE_UPDATE_KEY", key.public_key_setting().c_str(), 1);
        setenv("QUILLORY_PROBE_UPDATE_CA", test_support::test_certificate().certificate.c_str(), 1);
        std::ofstream(appimage, std::ios::binary) << old_appimage;
        fs::permissions(appimage, fs::perms(0755));
        host.script("GET", MANIFEST_PATH,
                    test_support::Reply::json(test_support::manifest(
                            key, {.version = "4.2.0", .url = host.base_url() + PACKAGE_PATH, .package = package})));
    }

    // The download comes in pieces with a pause between them, so the page
    // shows its progress for a while.
    void serve_package(const std::string &bytes) {
        test_support::Reply reply;
        reply.content_type = "application/octet-stream";
        for (std::size_t at = 0; at < bytes.size(); at += 40 * 1024) reply.chunks.push_back(bytes.substr(at, 40 * 1024));
        reply.chunk_delay = std::chrono::milliseconds(150);
        host.script("GET", PACKAGE_PATH, reply);
    }

    std::vector<std::string> files_beside() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(app_dir)) names.push_back(entry.path().filename());
        return names;
    }

    Sandbox box;
    test_support::FakeServer host{true};
    test_support::SigningKey key;
    fs::path app_dir = box.root() / "Applications";
    fs::path appimage = app_dir / "Quillory.AppImage";
    std::string old_appimage = appimage_script(appimage, "old", 0);
    std::string package = appimage_script(appimage, "new", 320 * 1024);
};

TEST_F(UpdateGui, CheckDialogProgressInstallAndRelaunchFromTheReplacedFile) {
    setenv("QUILLORY_PROBE_MODE", "install", 1);
    serve_package(package);
    const fs::path out = box.root() / "out" / "events.jsonl";
    // The X server ends with its command: the command waits for the
    // relaunched instance too.
    const std::string script = "\"$0\"; for i in $(seq 600); do [ \"$(grep -c '\"key\":\"exit\"' '" + out.string() +
                               "')\" -ge 2 ] && break; sleep 0.05; done";
    const Outcome o = run(xvfb({"sh", "-c", script, appimage.string()}), box.root() / "out" / "stderr.txt");
    const auto events = box.events();
    ASSERT_TRUE(with_key(events, "failed").empty()) << with_key(events, "failed")[0] << o.err;

    // The first process came from the old file and knew it ran from an AppImage.
    const auto started = values(events, "started");
    ASSERT_EQ(started.size(), 2u) << o.err;
    EXPECT_EQ(started[0], json({{"build", "old"}, {"relaunched", false}}));
    EXPECT_EQ(values(events, "updaterSettings")[0]["appimage"], appimage.string());

    // The dialog offered the version the host signed.
    const auto dialog = values(events, "dialogShown");
    ASSERT_EQ(dialog.size(), 1u) << o.err;
    EXPECT_NE(dialog[0].get<std::string>().find("Version 4.2.0 is ready to download and install."), std::string::npos)
            << dialog[0];

    // The page heard the whole download and showed it climbing to 100 %.
    const auto progress = values(events, "progressEvent");
    ASSERT_GE(progress.size(), 4u) << o.err;
    EXPECT_EQ(progress.front()["event"], "Started");
    EXPECT_EQ(progress.front()["data"]["contentLength"], package.size());
    EXPECT_EQ(progress.back()["event"], "Finished");
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) received += progress[i]["data"]["chunkLength"].get<std::uint64_t>();
    EXPECT_EQ(received, package.size());
    const auto shown = values(events, "progressShown");
    ASSERT_GE(shown.size(), 2u);
    EXPECT_FALSE(values(events, "pictureProgress").empty()) << "no figure between 0 and 100 % was shown";

    // The AppImage now holds the package, executable, alone in its folder,
    // and the page asked for the relaunch, which started the new file.
    EXPECT_EQ(read(appimage), package);
    struct stat status {};
    ASSERT_EQ(::stat(appimage.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(files_beside(), std::vector<std::string>{"Quillory.AppImage"});
    const auto commands = values(events, "command");
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "relaunch_app"), 1);
    EXPECT_EQ(started[1], json({{"build", "new"}, {"relaunched", true}}));
    const auto relaunched = values(events, "relaunched");
    ASSERT_EQ(relaunched.size(), 1u) << o.err;
    EXPECT_EQ(relaunched[0]["build"], "new");
    EXPECT_EQ(relaunched[0]["parentGone"], true);
    EXPECT_EQ(relaunched[0]["appimage"], appimage.string());
    const auto exits = values(events, "exit");
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0], 0);
    EXPECT_EQ(exits[1], 0);

    // The check carried the page's headers; the package came from the host.
    const auto requests = host.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().header("X-App-Version"), "4.1.21");
    EXPECT_EQ(requests.front().header("User-Agent"), "Quillory/4.1.21 (WebKitGTK; linux)");
    // (The dashboard's background check may ask for the manifest again meanwhile.)
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto &r) { return r.path == PACKAGE_PATH; }), 1);
    keep_pictures(box.root() / "out", {"update-dialog.png", "update-progress.png"});
}

TEST_F(UpdateGui, ATamperedPackageShowsTheFailureAndLeavesTheAppImageAsItWas) {
    setenv("QUILLORY_PROBE_MODE", "tampered", 1);
    std::string tampered = package;
    tampered[tampered.size() - 10] ^= 1;
    serve_package(tampered);
    const Outcome o = run(xvfb({appimage.string()}), box.root() / "out" / "stderr.txt");
    const auto events = box.events();
    ASSERT_EQ(exit_code(o), 0) << o.err;
    ASSERT_TRUE(with_key(events, "failed").empty()) << with_key(events, "failed")[0] << o.err;

    const auto failed = values(events, "failedShown");
    ASSERT_EQ(failed.size(), 1u) << o.err;
    // Shown once the progress row has given way to Check for updates again.
    EXPECT_EQ(failed[0]["toast"], "Update failed: The update package does not match its SHA-256 digest");

    EXPECT_EQ(read(appimage), old_appimage);
    EXPECT_EQ(files_beside(), std::vector<std::string>{"Quillory.AppImage"});
    EXPECT_TRUE(values(events, "relaunched").empty());
    const auto commands = values(events, "command");
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "relaunch_app"), 0);
    keep_pictures(box.root() / "out", {"update-failed.png"});
}

// WebKit takes the focus from a button that becomes disabled: "Check for
// updates" stays pressable while it checks, so the dialog it opens can give
// the focus back to it instead of to the page.
TEST_F(UpdateGui, ClosingTheDialogGivesTheFocusBackToCheckForUpdates) {
    setenv("QUILLORY_PROBE_MODE", "dismiss", 1);
    // The dashboard's own check (3 s after it knew the package type) finds
    // nothing; the one the button starts finds 4.2.0 after a while, as it
    // would over the network, so the page draws the button as checking.
    std::atomic<int> asked{0};
    host.on("GET", MANIFEST_PATH, [this, &asked](const test_support::RecordedRequest &) {
        const bool first = asked++ == 0;
        test_support::Reply reply = test_support::Reply::json(test_support::manifest(
                key, {.version = first ? "4.1.21" : "4.2.0", .url = host.base_url() + PACKAGE_PATH, .package = package}));
        if (!first) reply.delay = std::chrono::milliseconds(600);
        return reply;
    });
    const Outcome o = run(xvfb({appimage.string()}), box.root() / "out" / "stderr.txt");
    const auto events = box.events();
    ASSERT_EQ(exit_code(o), 0) << o.err;
    ASSERT_TRUE(with_key(events, "failed").empty()) << with_key(events, "failed")[0] << o.err;
    const auto focus = values(events, "focusAfterDialog");
    ASSERT_EQ(focus.size(), 1u) << o.err;
    EXPECT_EQ(focus[0], "Check for updates");
}

TEST_F(UpdateGui, ADebianInstallShowsThePackageManagerNoteAndSendsNoRequest) {
    setenv("QUILLORY_PROBE_MODE", "deb", 1);
    serve_package(package);
    // Started as the packaged program is, not from an AppImage.
    const Outcome o = run(xvfb({QUILLORY_UPDATE_PROBE}), box.root() / "out" / "stderr.txt");
    const auto events = box.events();
    ASSERT_EQ(exit_code(o), 0) << o.err;
    ASSERT_TRUE(with_key(events, "failed").empty()) << with_key(events, "failed")[0] << o.err;

    const auto shown = values(events, "debShown");
    ASSERT_EQ(shown.size(), 1u) << o.err;
    EXPECT_NE(shown[0]["text"].get<std::string>().find("This Debian install updates through your package manager."),
              std::string::npos);
    EXPECT_NE(shown[0]["text"].get<std::string>().find("Download latest .deb"), std::string::npos);
    EXPECT_EQ(shown[0]["checkButton"], false);
    EXPECT_EQ(values(events, "updaterSettings")[0]["appimage"], nullptr);
    EXPECT_TRUE(values(events, "command").empty());
    EXPECT_EQ(host.request_count(), 0u);
    EXPECT_EQ(read(appimage), old_appimage);
    keep_pictures(box.root() / "out", {"update-deb.png"});
}

}  // namespace
