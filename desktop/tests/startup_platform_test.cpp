// The single-instance socket and the desktop entries, on real sockets and
// files in a sandbox of XDG folders.
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/single_instance.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using platform::desktop::SecondLaunch;
using platform::desktop::SingleInstance;

struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SecondLaunch> launches;
    bool wait_for(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return launches.size() >= count; });
    }
};

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
    test_support::XdgSandbox sandbox;
    const fs::path folder = SingleInstance::default_folder("com.example.test");
    EXPECT_EQ(folder, sandbox.runtime() / "com.example.test");
    Inbox inbox;
    auto first = SingleInstance::claim(folder, {{"app"}, "/"}, [&](SecondLaunch launch) {
        std::lock_guard lock(inbox.mutex);
        inbox.launches.push_back(std::move(launch));
        inbox.changed.notify_all();
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->primary);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto second = SingleInstance::claim(folder, {{"app", "--autostart", "quillory://x?y=\"1\""}, "/home/u"},
                                        [](SecondLaunch) { ADD_FAILURE() << "the second launch must not listen"; });
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->primary);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.launches[0].args, (std::vector<std::string>{"app", "--autostart", "quillory://x?y=\"1\""}));
    EXPECT_EQ(inbox.launches[0].cwd, "/home/u");

    // Once the first instance is gone, the next launch becomes the first.
    first->primary.reset();
    auto third = SingleInstance::claim(folder, {{"app"}, "/"}, [](SecondLaunch) {});
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->primary);
}

TEST(SingleInstance, ASocketLeftByACrashIsReplacedAndAnOpenFolderIsClosed) {
    test_support::XdgSandbox sandbox;
    const fs::path folder = sandbox.runtime() / "app";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    std::ofstream(folder / "single-instance.sock") << "stale";
    auto claim = SingleInstance::claim(folder, {{"app"}, "/"}, [](SecondLaunch) {});
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(claim->primary);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(DesktopEntries, AutostartAndSchemeHandler) {
    test_support::XdgSandbox sandbox;
    EXPECT_FALSE(platform::desktop::is_autostart_enabled("com.example.app"));
    ASSERT_TRUE(platform::desktop::enable_autostart("com.example.app", "Example", "/opt/my app/bin", {"--autostart"}));
    EXPECT_TRUE(platform::desktop::is_autostart_enabled("com.example.app"));
    std::ifstream entry(sandbox.config() / "autostart" / "com.example.app.desktop");
    const std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec=\"/opt/my app/bin\" \"--autostart\"\n"), std::string::npos) << text;
    ASSERT_TRUE(platform::desktop::disable_autostart("com.example.app"));
    EXPECT_FALSE(platform::desktop::is_autostart_enabled("com.example.app"));

    EXPECT_EQ(platform::desktop::exec_line("/a", {"100%", "$HOME", "q\"x"}), "\"/a\" \"100%%\" \"\\$HOME\" \"q\\\"x\"");

    auto registered = platform::desktop::register_url_scheme("com.example.app", "Example", "example", "/bin/true");
    ASSERT_TRUE(registered) << registered.error();
    std::ifstream handler(sandbox.data() / "applications" / "com.example.app-handler.desktop");
    const std::string handler_text((std::istreambuf_iterator<char>(handler)), std::istreambuf_iterator<char>());
    EXPECT_NE(handler_text.find("MimeType=x-scheme-handler/example;"), std::string::npos);
    EXPECT_NE(handler_text.find("Exec=\"/bin/true\" %u"), std::string::npos);
    std::ifstream mimeapps(sandbox.config() / "mimeapps.list");
    const std::string defaults((std::istreambuf_iterator<char>(mimeapps)), std::istreambuf_iterator<char>());
    EXPECT_NE(defaults.find("x-scheme-handler/example=com.example.app-handler.desktop"), std::string::npos) << defaults;
}

}  // namespace
