// The logging facade: the SPDLOG_LEVEL filter by target, records reaching
// observers with their target, and colour only on a terminal without NO_COLOR.
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lg = platform::log;

namespace {

TEST(LogFilter, ReadsTheLevelSyntaxByTargetPrefix) {
    struct Case {
        const char *directives;
        lg::Level level;
        const char *target;
        bool enabled;
    };
    const Case cases[] = {
        {"", lg::Level::info, "quillory_desktop_lib::audio", true},
        {"", lg::Level::debug, "quillory_desktop_lib::audio", false},
        {"debug", lg::Level::debug, "anything", true},
        {"WARN", lg::Level::info, "anything", false},
        {"warning", lg::Level::warn, "anything", true},
        {"err", lg::Level::warn, "anything", false},
        {"bogus", lg::Level::info, "anything", true},  // unreadable: the default stays
        {"off", lg::Level::error, "anything", false},
        {"warn,quillory_desktop_lib::audio=trace", lg::Level::trace, "quillory_desktop_lib::audio::capture", true},
        {"warn,quillory_desktop_lib::audio=trace", lg::Level::info, "quillory_desktop_lib::auth", false},
        {"quillory_desktop_lib=error, quillory_desktop_lib::auth=debug", lg::Level::debug,
         "quillory_desktop_lib::auth::service", true},
        {"quillory_desktop_lib=error, quillory_desktop_lib::auth=debug", lg::Level::warn,
         "quillory_desktop_lib::audio", false},
        {"hyper=off", lg::Level::error, "hyper::client", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lg::Filter::parse(c.directives).enabled(c.level, c.target), c.enabled)
            << "directives '" << c.directives << "' level " << lg::level_name(c.level) << " target " << c.target;
    }
}

TEST(LogRecords, ObserversGetTargetLevelMessageAndLine) {
    lg::set_filter(lg::Filter::parse("info,noisy=error"));
    std::mutex mutex;
    std::vector<lg::Record> seen;
    const int id = lg::add_observer([&](const lg::Record &record) {
        std::lock_guard lock(mutex);
        seen.push_back(record);
    });
    const int line = __LINE__ + 1;
    lg::warn("quillory_desktop_lib::audio::capture", "device {} lost after {} ms", "hw:0", 42);
    lg::debug("quillory_desktop_lib::audio::capture", "below the filter");
    lg::warn("noisy::client", "below its own filter");
    lg::error("noisy::client", "kept");
    lg::write({lg::Level::info, "quillory_latency", "{}", {{"take", "1"}}});
    lg::remove_observer(id);
    lg::info("quillory_desktop_lib", "after removal");
    lg::set_filter(lg::Filter::parse(""));

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].level, lg::Level::warn);
    EXPECT_EQ(seen[0].target, "quillory_desktop_lib::audio::capture");
    EXPECT_EQ(seen[0].message, "device hw:0 lost after 42 ms");
    EXPECT_EQ(seen[0].line, static_cast<std::uint32_t>(line));
    EXPECT_NE(std::string(seen[0].file).find("log_test.cpp"), std::string::npos);
    EXPECT_EQ(seen[1].target, "noisy::client");
    EXPECT_EQ(seen[1].message, "kept");
    EXPECT_EQ(seen[2].fields.at(0).first, "take");
    EXPECT_EQ(seen[2].line, 0u);
}

// The owner of an observer frees what it captured once the removal returns
// (a test's log capture going out of scope while a runtime thread logs), so
// the removal must wait for a call under way on another thread.
TEST(LogRecords, ARemovalWaitsForTheObserversCallOnAnotherThread) {
    lg::set_filter(lg::Filter::parse("info"));
    for (int round = 0; round < 20; ++round) {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, removing = false, released = false;
        std::atomic<bool> removed{false}, removed_during_call{false};
        const int id = lg::add_observer([&](const lg::Record &) {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            lock.unlock();
            // A removal that did not wait has had every chance to finish.
            for (int spin = 0; spin < 1000; ++spin) std::this_thread::yield();
            if (removed.load()) removed_during_call = true;
        });
        std::thread logging([] { lg::info("quillory_desktop_lib::test", "one record"); });
        std::thread removal;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return entered; });
            removal = std::thread([&] {
                {
                    std::lock_guard guard(mutex);
                    removing = true;
                }
                changed.notify_all();
                lg::remove_observer(id);
                removed = true;
            });
            changed.wait(lock, [&] { return removing; });
            released = true;
        }
        changed.notify_all();
        logging.join();
        removal.join();
        EXPECT_FALSE(removed_during_call) << "round " << round;
    }
    lg::set_filter(lg::Filter::parse(""));
}

// An observer may log, and remove itself, without waiting for its own call.
TEST(LogRecords, AnObserverThatLogsMayRemoveItself) {
    lg::set_filter(lg::Filter::parse("info"));
    int id = 0;
    int calls = 0;
    id = lg::add_observer([&](const lg::Record &) {
        if (++calls == 1) lg::info("quillory_desktop_lib::test", "from inside the observer");
        lg::remove_observer(id);
    });
    lg::info("quillory_desktop_lib::test", "outside");
    lg::info("quillory_desktop_lib::test", "after the removal");
    lg::set_filter(lg::Filter::parse(""));
    EXPECT_EQ(calls, 2);
}

// Runs init() and one warning in a child whose standard error is a pseudo
// terminal, and returns what the terminal received.
std::string log_to_terminal(bool no_color) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (no_color) {
            setenv("NO_COLOR", "1", 1);
        } else {
            unsetenv("NO_COLOR");
        }
        unsetenv("SPDLOG_LEVEL");
        lg::init();
        lg::warn("quillory_desktop_lib::test", "coloured?");
        _exit(0);
    }
    std::string out;
    char buffer[512];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return out;
}

TEST(LogOutput, ColourOnlyOnATerminalWithoutNoColor) {
    const std::string coloured = log_to_terminal(false);
    EXPECT_NE(coloured.find("coloured?"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\x1b["), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("quillory_desktop_lib::test"), std::string::npos) << coloured;

    const std::string plain = log_to_terminal(true);
    EXPECT_NE(plain.find("coloured?"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("\x1b["), std::string::npos) << plain;
}

}  // namespace
