// The catalogue of the six local speech models, the models folder that holds
// their files, and the downloads that fill it.
//
// A model file is trusted only after an exact-size and SHA-256 check against
// the built-in catalogue, and a download reaches its final name only after
// both passed. Store and verification calls do blocking file work: callers
// run them on the blocking pool. Downloads are tasks of the async runtime.
#pragma once

#include "platform/http/client.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/combinators.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory_contracts {
struct ModelCatalogEntry;
}

namespace transcription::models {

enum class WhisperModel : std::uint8_t {
    LargeV3Turbo,
    DistilLargeV35,
    LargeV3,
};

// One of the six local speech models, in catalogue order of its byte value:
// the three Whisper models (0 to 2), then Parakeet V3, Parakeet Unified and
// Nemotron. A plain copyable value.
class LocalModel {
public:
    enum class Kind : std::uint8_t { Whisper, ParakeetV3, ParakeetUnified, Nemotron };

    static constexpr LocalModel whisper(WhisperModel model) { return LocalModel(Kind::Whisper, model); }
    static constexpr LocalModel parakeet_v3() { return LocalModel(Kind::ParakeetV3); }
    static constexpr LocalModel parakeet_unified() { return LocalModel(Kind::ParakeetUnified); }
    static constexpr LocalModel nemotron() { return LocalModel(Kind::Nemotron); }

    Kind kind() const { return kind_; }
    // Only meaningful for Kind::Whisper.
    WhisperModel whisper_model() const { return whisper_; }
    // The byte value: catalogue position of the enumeration (0 to 5).
    std::uint8_t value() const;

    std::string config_name() const;
    std::string_view display_name() const;

    // Accepts the current names of every model in any letter case; nothing
    // is trimmed, so a name with surrounding blanks is not a model.
    static std::optional<LocalModel> from_name(std::string_view name);
    // The model that replaced a retired one, for names from_name refuses.
    static std::optional<LocalModel> replacement_for_retired(std::string_view name);

    friend bool operator==(const LocalModel &, const LocalModel &) = default;

private:
    constexpr explicit LocalModel(Kind kind, WhisperModel whisper = WhisperModel::LargeV3Turbo)
        : kind_(kind), whisper_(whisper) {}

    Kind kind_;
    WhisperModel whisper_;
};

// The Whisper model a name gives, in any letter case.
std::optional<WhisperModel> whisper_model_from_name(std::string_view name);

inline constexpr std::string_view LOG_TARGET = "quillory_desktop_lib::transcription::models";

// ---------------------------------------------------------------------------
// Catalogue

// One pinned file of a model.
struct ModelFile {
    std::string local_name;   // inside the models folder, or inside the bundle folder
    std::string remote_name;  // path inside the hub repository (may hold "/")
    std::string repository;   // "owner/name"
    std::string revision;     // 40 lower-case hex digits
    std::string sha256;       // 64 lower-case hex digits
    std::uint64_t size = 0;
};

// What one model consists of: a single file in the models folder, or (a
// Parakeet bundle) four files in a folder of their own, in the order
// encoder, decoder-joint, feature extractor, token list.
struct ModelFiles {
    std::string bundle_folder;  // empty for a single file
    std::vector<ModelFile> files;
};

// Indexed by LocalModel::value().
struct Catalogue {
    std::array<ModelFiles, 6> models;
};

// The pinned table the program ships.
const Catalogue &builtin_catalogue();
// The catalogue in force (the built-in one unless a test replaced it).
std::shared_ptr<const Catalogue> current_catalogue();
const ModelFiles &files_of(const Catalogue &catalogue, LocalModel model);

// The six models in catalogue order: the two Parakeet bundles, the three
// Whisper models, Nemotron.
const std::array<LocalModel, 6> &catalogue_order();
bool is_bundle(LocalModel model);
// Sum of the model's file sizes in the catalogue in force.
std::uint64_t total_size(LocalModel model);

class ModelManager;

// The legacy model list: every model in catalogue order; `downloaded` is
// ModelManager::is_present_local when a manager exists, else false.
std::vector<quillory_contracts::ModelCatalogEntry> legacy_model_list(const ModelManager *manager);

// base URL + repository + "/resolve/" + revision + "/" + remote name.
std::string hub_url(const ModelFile &file);

// ---------------------------------------------------------------------------
// Store and verification

// The identity of one file at one moment (the path's own metadata, a
// symbolic link not followed). Equal only when all seven numbers are.
struct ModelFingerprint {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
    bool operator==(const ModelFingerprint &) const = default;
};

struct VerifiedArtifact {
    std::filesystem::path path;
    ModelFingerprint fingerprint;
};

inline constexpr std::string_view NOT_REGULAR_TEXT = "Model artifact must be a regular file, not a symbolic link";
inline constexpr std::string_view CHANGED_WHILE_HASHING_TEXT = "Model artifact changed during integrity verification";
inline constexpr std::string_view CHANGED_WHILE_LOADING_TEXT = "Model artifact changed while its engine was loading";
inline constexpr std::string_view NO_DATA_DIR_TEXT = "Could not find local data directory";
inline constexpr std::string_view CANCELLED_TEXT = "Model operation cancelled";
inline constexpr std::uint64_t DOWNLOAD_RESERVE_BYTES = 268'435'456;  // 256 MiB

std::expected<ModelFingerprint, std::string> model_fingerprint(const std::filesystem::path &path);
// "ggml-large-v3.bin" gives "ggml-large-v3.tmp-" + 32 random hex digits.
std::filesystem::path unique_temp_path(const std::filesystem::path &path);
// Removes files of `folder` whose extension begins with "tmp" and that were
// last modified more than a day ago. Never fails.
void sweep_stale_temp_files(const std::filesystem::path &folder);
// Refuses a download that would leave less than the 256 MiB reserve free.
std::expected<void, std::string> ensure_space_for_download(const std::filesystem::path &folder,
                                                           std::uint64_t needed, std::string_view display_name);
// Reports the full disk and returns the STORAGE_FULL text.
std::string model_storage_full_error(std::string_view display_name, std::string_view detail);
// "804 MB", "3.1 GB".
std::string format_download_size(std::uint64_t bytes);

// ---------------------------------------------------------------------------
// Downloads

// The failure of one attempt at one file.
struct DownloadAttemptError {
    std::string message;
    std::optional<std::chrono::seconds> retry_after;
    bool retryable = true;
    bool disk_full = false;

    static DownloadAttemptError http(int status, const std::optional<std::string> &retry_after_header);
};

// `error` is the operating system's error number.
DownloadAttemptError model_write_error(int error, std::string message);

// The process-wide failure book: key (local file name or bundle folder) to
// the monotonic deadline before which that model is not fetched again.
struct DownloadFailures {
    std::mutex mutex;
    std::map<std::string, platform::runtime::MonotonicTime> deadlines;
};
extern DownloadFailures DOWNLOAD_FAILURES;

void note_download_failure_for(const std::string &key, std::chrono::seconds duration);
std::optional<platform::runtime::Duration> download_cooldown_remaining(const std::string &key);
void clear_download_failure(const std::string &key);

// (bytes done, bytes total)
using DownloadProgress = std::pair<std::uint64_t, std::uint64_t>;
using ProgressSender = platform::runtime::BoundedSender<DownloadProgress>;

// Connect time-out 30 s, 7,200 s for a whole request; no default headers.
std::expected<platform::http::Client, std::string> build_download_client();

// Removes its temporary download file when the download ends, however it
// ends.
class DownloadTempGuard {
public:
    explicit DownloadTempGuard(std::filesystem::path path) : path_(std::move(path)) {}
    ~DownloadTempGuard();
    DownloadTempGuard(const DownloadTempGuard &) = delete;
    DownloadTempGuard &operator=(const DownloadTempGuard &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// ---------------------------------------------------------------------------
// The manager

// None for a handle that no operation cancels.
using CancelFlag = std::optional<platform::runtime::CancelFlag>;

// The handle on the models folder: a path and, for the handle a model
// operation works with, that operation's cancel flag. Cheap to copy; copies
// share the flag.
class ModelManager {
public:
    // Creates and locks down <data dir>/quillory/models and sweeps stale
    // temporary files.
    static std::expected<ModelManager, std::string> create();
    explicit ModelManager(std::filesystem::path models_dir, CancelFlag cancel = std::nullopt)
        : models_dir_(std::move(models_dir)), cancel_(std::move(cancel)) {}

    const std::filesystem::path &models_dir() const { return models_dir_; }
    const CancelFlag &cancel_flag() const { return cancel_; }
    // The same folder, carrying `cancel` in place of this handle's flag.
    ModelManager with_cancel_flag(CancelFlag cancel) const { return ModelManager(models_dir_, std::move(cancel)); }

    // Every file at its place, a regular file (through a link) of exactly
    // the catalogue size. No hashing.
    bool is_present_local(LocalModel model) const;
    std::expected<void, std::string> verify_local(LocalModel model) const;
    std::expected<void, std::string> verify_model(WhisperModel model) const;
    static std::expected<ModelFingerprint, std::string> verify_file_with_cache(const std::filesystem::path &path,
                                                                               std::uint64_t size,
                                                                               std::string_view sha256,
                                                                               std::string_view name);
    // Full verification before a model is loaded, and the check afterwards
    // that nothing changed while the engine read the files.
    std::expected<std::vector<VerifiedArtifact>, std::string> verify_for_load(LocalModel model) const;
    std::expected<void, std::string> verify_load_unchanged(LocalModel model,
                                                           const std::vector<VerifiedArtifact> &artifacts) const;
    std::expected<void, std::string> delete_local(LocalModel model) const;
    std::expected<void, std::string> delete_model(WhisperModel model) const;

    // Fetches the model's files. `runtime` runs the full verifications of a
    // bundle's files already on disk.
    asio::awaitable<std::expected<void, std::string>> download_local(platform::runtime::Runtime &runtime,
                                                                     LocalModel model,
                                                                     std::optional<ProgressSender> progress) const;
    asio::awaitable<std::expected<void, std::string>> download_model(WhisperModel model,
                                                                     std::optional<ProgressSender> progress) const;
    asio::awaitable<std::expected<void, std::string>> download_single_file(std::string display_name,
                                                                           ModelFile file,
                                                                           std::optional<ProgressSender> progress) const;
    asio::awaitable<std::expected<void, std::string>> download_bundle(platform::runtime::Runtime &runtime,
                                                                      LocalModel model,
                                                                      std::optional<ProgressSender> progress) const;

    struct ProgressSpan {
        const ProgressSender *sender = nullptr;
        std::uint64_t offset = 0;
        std::uint64_t total = 0;
    };
    asio::awaitable<std::expected<void, DownloadAttemptError>> download_file_attempt(
        const platform::http::Client &client, std::string url, std::filesystem::path temp_path, ModelFile file,
        ProgressSpan progress) const;

    // Runs `op` until it ends or this handle's cancel flag is set (which
    // wakes the wait at once); none when cancelled.
    template <class T>
    asio::awaitable<std::optional<T>> during_download(asio::awaitable<T> op) const;

private:
    bool cancelled() const { return cancel_ && cancel_->is_cancelled(); }

    // One file through its attempts: shared by single-file and bundle
    // downloads, which differ in the names and texts passed here.
    struct FileJob;
    asio::awaitable<std::expected<void, std::string>> download_with_attempts(const FileJob &job) const;

    std::filesystem::path models_dir_;
    CancelFlag cancel_;
};

// The slot setup fills once; it stays empty when the models folder is
// refused. Users clone the manager out of it.
struct SharedModelManager {
    std::mutex mutex;
    std::optional<ModelManager> manager;

    std::optional<ModelManager> get() {
        std::lock_guard lock(mutex);
        return manager;
    }
};

// ---------------------------------------------------------------------------
// Seams for tests. The shipped program sets none of them.
namespace testing {

// Replaces the catalogue (none restores the built-in one).
void set_catalogue(std::optional<Catalogue> catalogue);
// The hub base URL (ending with "/") and a certificate authority to trust.
struct Hub {
    std::string base_url;
    std::optional<std::filesystem::path> ca_file;
};
void set_hub(std::optional<Hub> hub);
// The clock of stall time-outs, back-off sleeps and cool-down deadlines (a
// cancel needs none: it wakes the download itself). Null restores the system's.
void set_clock(const platform::runtime::MonotonicClock *clock);
// Answers the free space of a folder in place of the file system.
void set_available_space(std::function<std::optional<std::uint64_t>(const std::filesystem::path &)> answer);
// Runs before every write of download data; a non-zero result fails the
// write with that error number.
void set_write_fault(std::function<int(const std::filesystem::path &)> fault);
// Runs between hashing a file and taking its second fingerprint.
void set_after_hash(std::function<void(const std::filesystem::path &)> hook);
// Restores every seam.
void reset();

}  // namespace testing

// ---------------------------------------------------------------------------

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}

template <class T>
asio::awaitable<std::optional<T>> until_cancelled(platform::runtime::CancelFlag flag) {
    co_await flag.raised();
    co_return std::nullopt;
}

}  // namespace detail

template <class T>
asio::awaitable<std::optional<T>> ModelManager::during_download(asio::awaitable<T> op) const {
    if (!cancel_) co_return co_await detail::as_optional(std::move(op));
    std::vector<asio::awaitable<std::optional<T>>> branches;
    branches.push_back(detail::until_cancelled<T>(*cancel_));
    branches.push_back(detail::as_optional(std::move(op)));
    auto outcome = co_await platform::runtime::race(std::move(branches));
    co_return std::move(outcome.second);
}

}  // namespace transcription::models
