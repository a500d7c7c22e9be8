// The single-instance socket and the desktop entries, on real sockets and
// files in a sandbox of XDG folders.
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/single_instance.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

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

    // Bytes that are not UTF-8 (a folder or file named in Latin-1) arrive as they were.
    const std::vector<std::string> args{"app", "--autostart", "quillory://x?y=\"1\"", "caf\xe9.wav"};
    auto second = SingleInstance::claim(folder, {args, "/home/u/d\xff"},
                                        [](SecondLaunch) { ADD_FAILURE() << "the second launch must not listen"; });
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->primary);
    EXPECT_EQ(second->not_taken, "");
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.launches[0].args, args);
    EXPECT_EQ(inbox.launches[0].cwd, "/home/u/d\xff");

    // A launch too large to hand over is refused by the later launch itself;
    // the first instance stays the one that listens.
    auto huge = SingleInstance::claim(folder, {{"app", std::string(2 << 20, 'x')}, "/"}, [](SecondLaunch) {
        ADD_FAILURE() << "a refused launch must not listen";
    });
    ASSERT_TRUE(huge) << huge.error();
    EXPECT_FALSE(huge->primary);
    EXPECT_EQ(huge->not_taken, "the launch's arguments are too long to hand over (more than 1 MiB)");
    auto after = SingleInstance::claim(folder, {{"app", "again"}, "/"}, [](SecondLaunch) {});
    ASSERT_TRUE(after && !after->primary && after->not_taken.empty());
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.launches[1].args, (std::vector<std::string>{"app", "again"}));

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

// A running instance that accepted the connection but does not answer
// (stopped with Ctrl+Z, or a loaded machine) is not a crash's leftover: the
// later launch gives up instead of taking the socket over. A listening
// socket nobody accepts on is what the kernel shows of a stopped process.
TEST(SingleInstance, AnInstanceThatDoesNotAnswerIsNotTakenOver) {
    test_support::XdgSandbox sandbox;
    const fs::path folder = sandbox.runtime() / "app";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path path = folder / "single-instance.sock";
    const int stopped = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bound through a descriptor of the folder: the sandbox's path may be
    // longer than a socket address holds.
    const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string bound = "/proc/self/fd/" + std::to_string(folder_fd) + "/single-instance.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, bound.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(stopped, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(stopped, 8), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    auto claim = SingleInstance::claim(folder, {{"app"}, "/"}, [](SecondLaunch) {
        ADD_FAILURE() << "the later launch must not listen";
    }, std::chrono::milliseconds(200));
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_FALSE(claim->primary);
    EXPECT_EQ(claim->not_taken, "it did not take the launch within 200 ms");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the live socket was replaced";
    ::close(stopped);
    ::close(folder_fd);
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
