#pragma once
// Shared pieces of the model store and download tests: a private data folder,
// a catalogue of small generated files with the built-in one's shape (six
// models, the bundles' four records in order), and file helpers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/util/crypto.h"
#include "storage/io.h"
#include "support/files.h"
#include "support/scratch.h"
#include "transcription/models.h"

namespace models_test {

namespace fs = std::filesystem;
namespace models = transcription::models;
using models::LocalModel;
using models::WhisperModel;

inline const LocalModel TURBO = LocalModel::whisper(WhisperModel::LargeV3Turbo);
inline const LocalModel LARGE = LocalModel::whisper(WhisperModel::LargeV3);

// The failure text of an expected, or "<success>".
template <class E>
std::string error_of(const E &outcome) {
    return outcome ? std::string("<success>") : std::string(outcome.error());
}

using test_support::read_bytes;

inline void write_bytes(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file of `size` bytes that takes no room on disk.
inline void write_sparse(const fs::path &path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

inline void set_mtime(const fs::path &path, std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline std::vector<std::string> names_in(const fs::path &folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every name below `folder` that looks like a download's temporary file.
inline std::vector<std::string> temp_files_below(const fs::path &folder) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) return found;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

// The built-in catalogue's shape with small random files: same names,
// repositories and revisions, sizes of a few kilobytes, real digests.
struct SmallCatalogue {
    models::Catalogue catalogue;
    std::map<std::string, std::string> contents;  // hub path ("/repo/resolve/rev/remote") -> bytes

    SmallCatalogue() {
        catalogue = models::builtin_catalogue();
        std::mt19937 random(7);
        std::size_t n = 0;
        for (auto &model : catalogue.models) {
            for (auto &file : model.files) {
                // A hub file two records share (the feature extractor of
                // both bundles) keeps one content.
                auto known = contents.find(hub_path(file));
                std::string bytes;
                if (known != contents.end()) {
                    bytes = known->second;
                } else {
                    bytes.assign(1000 + 337 * n++, '\0');
                    for (auto &b : bytes) b = static_cast<char>(random());
                    contents[hub_path(file)] = bytes;
                }
                file.size = bytes.size();
                file.sha256 = platform::util::sha256_hex(bytes);
            }
        }
    }

    static std::string hub_path(const models::ModelFile &file) {
        return "/" + file.repository + "/resolve/" + file.revision + "/" + file.remote_name;
    }
    const models::ModelFile &file(LocalModel model, std::size_t index = 0) const {
        return catalogue.models[model.value()].files[index];
    }
    const std::string &bytes(LocalModel model, std::size_t index = 0) const {
        return contents.at(hub_path(file(model, index)));
    }
};

// Log records of the models module, with a wait for a given one.
class ModelLog {
public:
    ModelLog() {
        platform::log::set_filter(platform::log::Filter::parse("debug"));
        id_ = platform::log::add_observer([this](const platform::log::Record &r) {
            if (r.target != models::LOG_TARGET) return;
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(platform::log::level_name(r.level)) + " " + r.message);
            cv_.notify_all();
        });
    }
    ~ModelLog() { platform::log::remove_observer(id_); }
    ModelLog(const ModelLog &) = delete;
    ModelLog &operator=(const ModelLog &) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count_prefix(const std::string &prefix) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(), [&](const std::string &l) { return l.starts_with(prefix); }));
    }
    // Waits until `count` lines start with `prefix`.
    bool wait_for(const std::string &prefix, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string &l) {
                       return l.starts_with(prefix);
                   })) >= count;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    int id_ = 0;
};

// A private data folder, and every seam of the models module restored after
// the test.
class ModelsTest : public ::testing::Test {
protected:
    void TearDown() override {
        models::testing::reset();
        std::lock_guard lock(models::DOWNLOAD_FAILURES.mutex);
        models::DOWNLOAD_FAILURES.deadlines.clear();
    }

    test_support::XdgSandbox sandbox_;
    fs::path models_dir_ = sandbox_.data() / "quillory" / "models";
};

}  // namespace models_test
