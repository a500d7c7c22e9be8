// Shared set-up of the history tests: fresh XDG folders for each test, a
// fixed time zone, a clock the test sets, and a
// dictionary stand-in that records what it was asked to forget.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/util/time.h"
#include "storage/history.h"
#include "support/scratch.h"

namespace history_test {

namespace fs = std::filesystem;
using storage::history::HistoryRepository;
using storage::history::TranscriptionRecord;

// Stands still until a test moves it. A repository built earlier follows a later set(), which the
// streak cases use to step one history through several days.
class TestClock final : public platform::runtime::WallClock {
public:
    platform::runtime::WallTime time{};
    platform::runtime::WallTime now() const override { return time; }
    // Dereferences the parse result unchecked, so the text has to be valid RFC 3339.
    void set(std::string_view rfc3339) { time = *platform::util::parse_rfc3339(rfc3339); }
};

// Stands in for the dictionary store until it exists: records each request
// and fails while `failure` is set.
class RecordingForgetter final : public storage::history::EvidenceForgetter {
public:
    std::vector<std::pair<fs::path, std::optional<std::string>>> calls;
    std::optional<std::string> failure;
    storage::history::Result<void> forget_history_in(const fs::path &folder,
                                                     const std::optional<std::string> &id) override {
        // Recorded before the failure check, so a refused request counts as well: two refusals and
        // one success leave three calls.
        calls.emplace_back(folder, id);
        if (failure) {
            return std::unexpected(*failure);
        }
        return {};
    }
};

// A path that cannot be opened reads as an empty string, not as an error.
inline std::string read_text(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// file is complete on return.
inline void write_text(const fs::path &path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline TranscriptionRecord make_record(std::string id, std::string text, std::string timestamp,
                                       std::uint64_t words = 2, std::uint64_t seconds = 3) {
    TranscriptionRecord record;
    record.id = std::move(id);
    record.text = std::move(text);
    record.word_count = words;
    record.duration_seconds = seconds;
    record.timestamp = std::move(timestamp);
    return record;
}

class HistoryTest : public testing::Test {
protected:
    // The sandbox comes first because root_ is taken from it. tzset() makes the C library take up
    // the new TZ, and the empty hook replaces one set earlier in the process.
    void SetUp() override {
        sandbox_.emplace();
        root_ = sandbox_->data();
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        clock_.set("2025-03-14T12:00:00+00:00");
        storage::history::set_checkpoint_hook({});
    }
    void TearDown() override { sandbox_.reset(); }

    fs::path folder() const { return root_ / "quillory"; }
    // Builds a new object on each call, so what one call stored the next has to find in the
    // folder.
    HistoryRepository repo() { return HistoryRepository(folder(), clock_, forgetter_); }

    std::optional<test_support::XdgSandbox> sandbox_;
    fs::path root_;
    TestClock clock_;
    // Shared with the repositories, so a test can change `failure` or read `calls` after handing
    // it over.
    std::shared_ptr<RecordingForgetter> forgetter_ = std::make_shared<RecordingForgetter>();
};

}  // namespace history_test
