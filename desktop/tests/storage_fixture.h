#pragma once
// Shared pieces of the storage tests: a private XDG sandbox, a recorder of
// the disk-full telemetry and notifier, clocks that never wait, file helpers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "storage/io.h"
#include "support/files.h"
#include "support/scratch.h"

namespace storage_test {

namespace fs = std::filesystem;

using test_support::read_bytes;

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A monotonic clock that never waits: it records each wait asked of it.
class RecordingClock final : public platform::runtime::MonotonicClock {
public:
    platform::runtime::MonotonicTime now() const override { return platform::runtime::MonotonicTime{}; }
    asio::awaitable<void> sleep_until(platform::runtime::MonotonicTime deadline) const override {
        block_until(deadline);
        co_return;
    }
    void block_until(platform::runtime::MonotonicTime deadline) const override;
};

// What the disk-full bookkeeping reported, and the notifier's calls.
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> ux_failures;  // "kind|area|tag=value"
    std::vector<std::string> breadcrumbs;  // "category|message|key=value"
    std::vector<std::string> info_logs;
    std::atomic<int> notifier_calls{0};
    platform::runtime::ManualClock clock;  // the wall clock of the disk-full times
    RecordingClock waits;
    std::vector<long> sleeps_ms;

    void clear() {
        std::lock_guard lock(mutex);
        ux_failures.clear();
        breadcrumbs.clear();
        info_logs.clear();
        sleeps_ms.clear();
        notifier_calls = 0;
    }
};

inline Recorded& recorded() {
    static Recorded instance;
    return instance;
}

inline void RecordingClock::block_until(platform::runtime::MonotonicTime deadline) const {
    std::lock_guard lock(recorded().mutex);
    recorded().sleeps_ms.push_back(
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()).count()));
}

inline std::string join_pairs(const storage::io::Telemetry::Pairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        out += (out.empty() ? "" : ",") + key + "=" + value;
    }
    return out;
}

// Routes telemetry, clocks and the notifier of storage::io into recorded().
inline void install_recorders() {
    storage::io::Telemetry telemetry;
    telemetry.breadcrumb = [](std::string_view category, std::string_view message, const auto& data) {
        std::lock_guard lock(recorded().mutex);
        recorded().breadcrumbs.push_back(std::string(category) + "|" + std::string(message) + "|" + join_pairs(data));
    };
    telemetry.ux_failure = [](std::string_view kind, std::string_view area, const auto& tags) {
        std::lock_guard lock(recorded().mutex);
        recorded().ux_failures.push_back(std::string(kind) + "|" + std::string(area) + "|" + join_pairs(tags));
    };
    telemetry.log_info = [](std::string_view message) {
        std::lock_guard lock(recorded().mutex);
        recorded().info_logs.emplace_back(message);
    };
    storage::io::set_telemetry(std::move(telemetry));
    storage::io::set_clocks(&recorded().clock.wall(), &recorded().waits);
    // The notifier slot is set once per process.
    storage::io::set_no_space_notifier([] { ++recorded().notifier_calls; });
}

// A fresh configuration folder for each test, with the disk-full state,
// fault hook and recorders reset.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_ = std::make_unique<test_support::XdgSandbox>();
        root_ = sandbox_->root() / "scratch";
        fs::create_directories(root_);
        storage::io::set_fault_hook({});
        storage::io::reset_no_space_state();
        install_recorders();
        recorded().clear();
    }

    void TearDown() override {
        storage::io::set_fault_hook({});
        sandbox_.reset();
    }

    fs::path config_home() const { return sandbox_->config(); }
    fs::path config_folder() const { return config_home() / "quillory"; }
    fs::path config_file() const { return config_folder() / "config.json"; }

    std::unique_ptr<test_support::XdgSandbox> sandbox_;
    fs::path root_;  // an empty folder of the test's own
};

}  // namespace storage_test
