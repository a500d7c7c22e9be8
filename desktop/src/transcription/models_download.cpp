// Downloads of the pinned model files: streamed, hashed while they arrive,
// retried a bounded number of times, and moved to their final names only
// after size and digest matched.
#include "platform/log/log.h"
#include "platform/util/crypto.h"
#include "platform/util/text.h"
#include "platform/util/time.h"
#include "storage/io.h"
#include "transcription/models.h"
#include "transcription/models_internal.h"
#include "transcription/models_seams.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace transcription::models {

namespace fs = std::filesystem;
using detail::os_error_text;
using detail::quoted;
using namespace std::chrono_literals;

// Process-wide record of cooldown deadlines by key. The functions below hold its mutex for each
// access to the map.
DownloadFailures DOWNLOAD_FAILURES;

namespace {

// Counts the first try too, so at most two waits happen between attempts.
constexpr int MAX_ATTEMPTS = 3;
// Applies to the gap before each chunk, not to the whole transfer.
constexpr std::chrono::seconds STALL_LIMIT{60};
// Floor for any recorded cooldown, however short the server's own request was.
constexpr std::chrono::seconds MIN_COOLDOWN{60};
// One week, passed to the Retry-After parser as its limit.
constexpr std::chrono::seconds MAX_RETRY_AFTER{604'800};
// Longest wait spent inside a running download. A longer one ends the download and leaves the wait
// to the cooldown.
constexpr std::chrono::seconds MAX_BACKOFF{120};

DownloadAttemptError retryable(std::string message) { return DownloadAttemptError{std::move(message), {}, true, false}; }

std::string cooldown_text(std::string_view display_name, platform::runtime::Duration remaining) {
    // The cast drops fractions, so 0.4 seconds left would read as 0; the lower bound shows 1
    // instead.
    const auto seconds = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(remaining).count());
    return fmt::format("The {} speech model failed to download recently. Please wait about {} seconds and try again.",
                       display_name, seconds);
}

std::string final_text(std::string_view display_name, int attempts, const std::optional<std::string> &last_error,
                       bool bundle) {
    return fmt::format(
        "Couldn't download the {} speech model after {} attempts ({}). This is usually a temporary network/CDN "
        "issue — please check your internet connection and try again later, or pick a different model{}",
        display_name, attempts, last_error.value_or("unknown error"), bundle ? "." : " size.");
}

// Accepts tab and 0x20 to 0x7e. Bytes from 0x80 up fail whether char is signed or not, because
// they are either negative or above the range.
bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}


// Writes all of `data`; an interrupted write is repeated.
int write_all(int fd, const fs::path &path, std::string_view data) {
    // A nonzero answer from the seam is returned as if the system call had failed with that errno,
    // before any byte is written.
    if (const int injected = seams::write_fault(path)) return injected;
    while (!data.empty()) {
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this, a write that makes no progress would loop forever.
        if (wrote == 0) return EIO;
        // A short write only drops the part that was taken; the loop sends the rest.
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return 0;
}

// Gives the sleep a result, so the caller can run it through during_download and tell a finished
// wait from a cancelled one.
asio::awaitable<bool> sleep_then_true(platform::runtime::Duration delay) {
    co_await seams::clock().sleep_for(delay);
    co_return true;
}

void offer(const ModelManager::ProgressSpan &progress, std::uint64_t done) {
    // The result is ignored on purpose: a refused update is dropped and never holds up or fails
    // the download. With offset 100 and done 50, the receiver sees 150 of the total.
    if (progress.sender) (void)progress.sender->try_send({progress.offset + done, progress.total});
}

}  // namespace

// ---------------------------------------------------------------------------
// Attempt errors and the failure book

DownloadAttemptError DownloadAttemptError::http(int status, const std::optional<std::string> &retry_after_header) {
    DownloadAttemptError error;
    error.message = "model server returned HTTP " + platform::http::status_text(status);
    // 429 and the 5xx range may pass with time; others, such as 404, end the download after this
    // attempt.
    error.retryable = status == 429 || (status >= 500 && status <= 599);
    if (error.retryable) {
        if (retry_after_header) error.retry_after = platform::http::parse_retry_after(*retry_after_header, MAX_RETRY_AFTER);
        // A 429 without a usable header waits 60 seconds. A 503 without one leaves the field
        // empty, so the ordinary backoff decides.
        if (!error.retry_after && status == 429) error.retry_after = 60s;
    }
    return error;
}

// A full disk or an exhausted quota is marked disk_full and not retryable, since trying again
// would fail the same way. Other errors stay retryable.
DownloadAttemptError model_write_error(int error, std::string message) {
    const bool full = error == ENOSPC || error == EDQUOT;
    return DownloadAttemptError{std::move(message), std::nullopt, !full, full};
}

// Deadlines only move later. A 5 second request is raised to 60, and a 60 second note does not
// shorten a 300 second cooldown already recorded for the key.
void note_download_failure_for(const std::string &key, std::chrono::seconds duration) {
    const auto deadline = seams::clock().now() + std::max(duration, MIN_COOLDOWN);
    std::lock_guard lock(DOWNLOAD_FAILURES.mutex);
    auto &entry = DOWNLOAD_FAILURES.deadlines[key];
    entry = std::max(entry, deadline);
}

// An absent key and a passed deadline both give nullopt. An expired entry stays in the map until
// it is cleared or overwritten.
std::optional<platform::runtime::Duration> download_cooldown_remaining(const std::string &key) {
    const auto now = seams::clock().now();
    std::lock_guard lock(DOWNLOAD_FAILURES.mutex);
    const auto found = DOWNLOAD_FAILURES.deadlines.find(key);
    if (found == DOWNLOAD_FAILURES.deadlines.end() || found->second <= now) return std::nullopt;
    return found->second - now;
}

void clear_download_failure(const std::string &key) {
    std::lock_guard lock(DOWNLOAD_FAILURES.mutex);
    DOWNLOAD_FAILURES.deadlines.erase(key);
}

std::expected<platform::http::Client, std::string> build_download_client() {
    platform::http::ClientOptions options;
    options.connect_timeout = 30s;
    // Two hours for a whole request, so a large file on a slow line can finish; a silent
    // connection is caught much earlier by STALL_LIMIT.
    options.overall_timeout = 7200s;
    options.ca_file = seams::hub_ca_file();
    auto client = platform::http::Client::build(std::move(options));
    if (!client) return std::unexpected("HTTP client build failed: " + client.error());
    return client;
}

// The error_code overload keeps the destructor from throwing. After a successful rename nothing is
// left at this path, so the removal does nothing.
DownloadTempGuard::~DownloadTempGuard() {
    std::error_code ignored;
    fs::remove(path_, ignored);
}

// ---------------------------------------------------------------------------
// One attempt at one file

asio::awaitable<std::expected<void, DownloadAttemptError>> ModelManager::download_file_attempt(
    const platform::http::Client &client, std::string url, fs::path temp_path, ModelFile file,
    ProgressSpan progress) const {
    // download_with_attempts recognises a cancel by this text, and checks it before it looks at
    // the retryable flag, so the flag does not cause another attempt.
    const DownloadAttemptError cancelled_error = retryable(std::string(CANCELLED_TEXT));
    if (cancelled()) co_return std::unexpected(cancelled_error);

    platform::http::Response response = client.get(url);
    auto head = co_await during_download(response.head());
    // Two layers: an empty outer value means the download was cancelled, an error inside it means
    // the request itself failed.
    if (!head) co_return std::unexpected(cancelled_error);
    if (!*head)
        co_return std::unexpected(retryable(fmt::format(
            "Failed to connect to model server: {}. Check your internet connection.", head->error().text)));
    const platform::http::ResponseHead &reply = **head;
    if (reply.status < 200 || reply.status > 299) {
        auto retry_after = reply.header("Retry-After");
        // A header with other bytes counts as absent, so a 429 then falls back to its 60 second
        // default.
        if (retry_after && !visible_ascii(*retry_after)) retry_after.reset();
        co_return std::unexpected(DownloadAttemptError::http(reply.status, retry_after));
    }
    // A wrong length is refused before the temporary file is created. If the server sends no
    // length, the running count and the checks after the loop take over.
    if (reply.content_length && *reply.content_length != file.size)
        co_return std::unexpected(
            retryable(fmt::format("server advertised {} bytes for {} (expected {}); refusing incorrect download",
                                  *reply.content_length, file.local_name, file.size)));

    // O_EXCL makes an existing path an error, so the caller must remove leftovers before each
    // attempt. O_NOFOLLOW refuses a symbolic link as the last path component, and 0600 keeps the
    // file private to its owner.
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        co_return std::unexpected(model_write_error(
            error, fmt::format("Cannot create temporary file {}: {}. Check disk space and permissions.",
                               quoted(temp_path), os_error_text(error))));
    }
    // Closes the descriptor on every early co_return inside the loop. It is disarmed before the
    // explicit close below.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};

    platform::util::Sha256 hasher;
    std::uint64_t written = 0;
    for (;;) {
        // Each chunk gets a fresh time limit. The result is unwrapped in order: cancelled, timed
        // out, transfer error, end of body, data.
        auto next = co_await during_download(platform::runtime::timeout(STALL_LIMIT, response.next_chunk(), seams::clock()));
        if (!next) co_return std::unexpected(cancelled_error);
        if (!*next)
            co_return std::unexpected(
                retryable(fmt::format("download stalled: no data received for {}s", STALL_LIMIT.count())));
        auto &chunk = **next;
        if (!chunk) co_return std::unexpected(retryable("download interrupted: " + chunk.error().text));
        // An empty chunk value is the normal end of the body; whether enough arrived is checked
        // after the loop.
        if (!*chunk) break;
        const std::string &data = **chunk;
        if (cancelled()) co_return std::unexpected(cancelled_error);
        // Written never exceeds file.size, so the subtraction cannot wrap. With size 100 and 90
        // written, a chunk of 10 passes and one of 11 is refused before any of it reaches the
        // disk.
        if (file.size - written < data.size())
            co_return std::unexpected(
                retryable(fmt::format("download exceeds expected {} bytes for {}", file.size, file.local_name)));
        // The hasher is local to the attempt, so a retry starts from an empty digest along with an
        // empty file.
        hasher.update(data);
        if (const int error = write_all(fd, temp_path, data))
            co_return std::unexpected(model_write_error(
                error, fmt::format("Failed to write model data: {}. Check available disk space.", os_error_text(error))));
        written += data.size();
        offer(progress, written);
    }
    // Disarmed first so that the descriptor is closed exactly once. The close is checked because
    // some file systems report a failed write only here; EINTR is accepted, since closing again
    // could hit a descriptor number already reused.
    closer.fd = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        const int error = errno;
        co_return std::unexpected(model_write_error(
            error, fmt::format("Failed to write model data: {}. Check available disk space.", os_error_text(error))));
    }
    // The loop stops only an oversized body; this catches one that ended early.
    if (written != file.size)
        co_return std::unexpected(retryable(
            fmt::format("short read for {}: got {} of {} expected bytes", file.local_name, written, file.size)));

    struct stat status {};
    // Up to four stat calls with three pauses, 750 ms of waiting in all, before the attempt is
    // given up.
    for (int retry = 0; ::stat(temp_path.c_str(), &status) != 0; ++retry) {
        const std::string error = os_error_text(errno);
        if (retry == 3) co_return std::unexpected(retryable("Failed to stat downloaded file: " + error));
        platform::log::warn(LOG_TARGET, "stat of downloaded {} failed ({}); retry {}/3 in 250ms", file.local_name,
                            error, retry + 1);
        co_await seams::clock().sleep_for(250ms);
    }
    // Compares what the file system holds, not just the bytes counted, and insists on a regular
    // file.
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != file.size)
        co_return std::unexpected(retryable(fmt::format("downloaded file has {} bytes for {} (expected {})",
                                                        status.st_size, file.local_name, file.size)));
    const std::string actual = hasher.finish_hex();
    // A plain text comparison, so the catalogue's digest must use the same hex form as finish_hex.
    // The digest covers the bytes as they were received.
    if (actual != file.sha256)
        co_return std::unexpected(retryable(
            fmt::format("SHA-256 mismatch for {} (expected {}, got {})", file.local_name, file.sha256, actual)));
    co_return std::expected<void, DownloadAttemptError>{};
}

// ---------------------------------------------------------------------------
// One file through its attempts

struct ModelManager::FileJob {
    std::string display_name;
    ModelFile file;
    fs::path final_path;
    // The file's local name for a single file, the folder name for a bundle, so all files of a
    // bundle share one cooldown.
    std::string cooldown_key;
    // Borrowed: the client, like the sender inside progress, must outlive the job.
    const platform::http::Client *client = nullptr;
    ProgressSpan progress;
    // Leaves clearing the cooldown to download_bundle and changes the end of the final error text.
    bool bundle = false;
};

// Runs attempts until one succeeds, a cancel or a full disk ends the download, or retrying is
// pointless. Only that last way out records the minimum cooldown; cancel, full disk and a failed
// rename return before it.
asio::awaitable<std::expected<void, std::string>> ModelManager::download_with_attempts(const FileJob &job) const {
    const std::string url = hub_url(job.file);
    // The guard removes the temporary file on every way out, including when the coroutine is
    // destroyed while suspended.
    DownloadTempGuard guard(unique_temp_path(job.final_path));
    auto remove_temp = [&] {
        std::error_code ignored;
        fs::remove(guard.path(), ignored);
    };
    std::optional<std::string> last_error;
    // Declared outside the loop because the final message reports how many attempts were made.
    int attempt = 1;
    for (;; ++attempt) {
        if (cancelled()) co_return std::unexpected(std::string(CANCELLED_TEXT));
        // The attempt opens its file with O_EXCL and would fail on a leftover.
        remove_temp();
        auto outcome = co_await download_file_attempt(*job.client, url, guard.path(), job.file, job.progress);
        if (outcome) {
            // A cancel that arrives during the last checks still keeps the file from getting its
            // final name.
            if (cancelled()) co_return std::unexpected(std::string(CANCELLED_TEXT));
            std::error_code error;
            // On POSIX the rename replaces an existing target in one step, so a reader sees either
            // the old file or the complete new one.
            fs::rename(guard.path(), job.final_path, error);
            if (error)
                co_return std::unexpected(fmt::format("Failed to finalize model file: {}. Check filesystem permissions.",
                                                      os_error_text(error.value())));
            storage::io::note_write_succeeded();
            // One finished file does not prove the bundle complete, so its shared cooldown stays
            // until the last file is in place.
            if (!job.bundle) {
                clear_download_failure(job.cooldown_key);
                platform::log::info(LOG_TARGET, "Model downloaded successfully to {}", quoted(job.final_path));
            }
            co_return std::expected<void, std::string>{};
        }
        const DownloadAttemptError &failure = outcome.error();
        remove_temp();
        // Returns before any cooldown is noted here, so the user can free space and start again at
        // once.
        if (failure.disk_full) co_return std::unexpected(model_storage_full_error(job.display_name, failure.message));
        platform::log::warn(LOG_TARGET, "Model download attempt {}/{} for {} failed: {}", attempt, MAX_ATTEMPTS,
                            job.file.local_name, failure.message);
        // A cancel is the user's choice, not a failure of the model: it
        // ends the download at once and leaves no cool-down behind.
        if (failure.message == CANCELLED_TEXT || cancelled()) co_return std::unexpected(std::string(CANCELLED_TEXT));
        // Gives 2 seconds after the first attempt and 4 after the second. A Retry-After of 30
        // seconds wins over both, since the larger value is used.
        const std::chrono::seconds backoff(1 << attempt);
        const auto delay = std::max<std::chrono::seconds>(backoff, failure.retry_after.value_or(0s));
        // Recorded even when another attempt follows, so a separate call for the same key is
        // turned away meanwhile.
        if (failure.retry_after) note_download_failure_for(job.cooldown_key, *failure.retry_after);
        last_error = failure.message;
        // With a Retry-After of 300 seconds the first failure already stops here, and the 300
        // second cooldown noted above remains.
        if (!failure.retryable || delay > MAX_BACKOFF || attempt >= MAX_ATTEMPTS) break;
        if (!co_await during_download(sleep_then_true(delay))) co_return std::unexpected(std::string(CANCELLED_TEXT));
    }
    remove_temp();
    // A longer deadline from Retry-After survives, because noting a failure never shortens an
    // entry.
    note_download_failure_for(job.cooldown_key, MIN_COOLDOWN);
    co_return std::unexpected(final_text(job.display_name, attempt, last_error, job.bundle));
}

// ---------------------------------------------------------------------------
// Whole models

asio::awaitable<std::expected<void, std::string>> ModelManager::download_local(platform::runtime::Runtime &runtime,
                                                                               LocalModel model,
                                                                               std::optional<ProgressSender> progress) const {
    switch (model.kind()) {
        case LocalModel::Kind::Whisper: co_return co_await download_model(model.whisper_model(), std::move(progress));
        case LocalModel::Kind::Nemotron: {
            // Holds the catalogue while its entry is read. The entry must list at least one file,
            // as front() needs one.
            const auto catalogue = current_catalogue();
            co_return co_await download_single_file(std::string(model.display_name()),
                                                    files_of(*catalogue, model).files.front(), std::move(progress));
        }
        case LocalModel::Kind::ParakeetV3:
        case LocalModel::Kind::ParakeetUnified:
            co_return co_await download_bundle(runtime, model, std::move(progress));
    }
    // Reached only if kind() yields a value outside the cases above.
    co_return std::unexpected(std::string("unknown model"));
}

asio::awaitable<std::expected<void, std::string>> ModelManager::download_model(WhisperModel model,
                                                                               std::optional<ProgressSender> progress) const {
    const LocalModel local = LocalModel::whisper(model);
    const auto catalogue = current_catalogue();
    co_return co_await download_single_file(std::string(local.display_name()), files_of(*catalogue, local).files.front(),
                                            std::move(progress));
}

// Refuses during a cooldown first, then prepares the folder, checks space and builds the client,
// so those local problems are reported before a request is made and leave no cooldown.
asio::awaitable<std::expected<void, std::string>> ModelManager::download_single_file(
    std::string display_name, ModelFile file, std::optional<ProgressSender> progress) const {
    if (auto remaining = download_cooldown_remaining(file.local_name))
        co_return std::unexpected(cooldown_text(display_name, *remaining));
    platform::log::info(LOG_TARGET, "Downloading {} from {}", file.local_name, hub_url(file));
    std::error_code error;
    fs::create_directories(models_dir_, error);
    if (error)
        co_return std::unexpected(fmt::format("Cannot create models directory {}: {}. Check filesystem permissions.",
                                              quoted(models_dir_), os_error_text(error.value())));
    if (auto restricted = storage::io::restrict_dir_to_owner(models_dir_); !restricted)
        co_return std::unexpected(restricted.error().text);
    if (auto room = ensure_space_for_download(models_dir_, file.size, display_name); !room)
        co_return std::unexpected(room.error());
    auto client = build_download_client();
    if (!client) co_return std::unexpected(client.error());

    FileJob job;
    job.display_name = std::move(display_name);
    job.final_path = models_dir_ / file.local_name;
    job.cooldown_key = file.local_name;
    job.client = &*client;
    // Points into this coroutine's own parameter, which lives in its frame until the awaited
    // download has finished.
    job.progress = {progress ? &*progress : nullptr, 0, file.size};
    // Moved last, because the lines above still read the file's name and size.
    job.file = std::move(file);
    co_return co_await download_with_attempts(job);
}

// Makes every file of the bundle present and verified, one after another, under one cooldown key
// and one progress total. Files that already verify are skipped, so a repeated call continues
// where an earlier one stopped.
asio::awaitable<std::expected<void, std::string>> ModelManager::download_bundle(platform::runtime::Runtime &runtime,
                                                                                LocalModel model,
                                                                                std::optional<ProgressSender> progress) const {
    const std::string display_name(model.display_name());
    if (!is_bundle(model)) co_return std::unexpected(display_name + " is not a model bundle");
    // This handle keeps the catalogue alive across the awaits below, even if another one is
    // installed meanwhile.
    const auto catalogue = current_catalogue();
    const ModelFiles &entry = files_of(*catalogue, model);
    const std::string &key = entry.bundle_folder;
    if (auto remaining = download_cooldown_remaining(key)) co_return std::unexpected(cooldown_text(display_name, *remaining));

    const fs::path folder = models_dir_ / entry.bundle_folder;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        co_return std::unexpected(fmt::format("Cannot create model directory {}: {}. Check filesystem permissions.",
                                              quoted(folder), os_error_text(error.value())));
    for (const fs::path &dir : {models_dir_, folder})
        if (auto restricted = storage::io::restrict_dir_to_owner(dir); !restricted)
            co_return std::unexpected(restricted.error().text);

    // Needed counts files that are missing or of the wrong size, total counts them all. With files
    // of 100 and 300 bytes and the first in place, needed is 300 and total 400.
    std::uint64_t needed = 0;
    std::uint64_t total = 0;
    for (const auto &file : entry.files) {
        total += file.size;
        struct stat status {};
        const fs::path path = folder / file.local_name;
        if (::stat(path.c_str(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) != file.size)
            needed += file.size;
    }
    if (auto room = ensure_space_for_download(folder, needed, display_name); !room) co_return std::unexpected(room.error());
    auto client = build_download_client();
    if (!client) co_return std::unexpected(client.error());

    const ProgressSender *sender = progress ? &*progress : nullptr;
    std::uint64_t done = 0;
    for (const auto &file : entry.files) {
        if (cancelled()) co_return std::unexpected(std::string(CANCELLED_TEXT));
        const fs::path path = folder / file.local_name;
        // Spawned into a named handle: g++ 12 destroys the captures of a
        // lambda handed straight to a coroutine once too often.
        auto check = platform::runtime::spawn_blocking(runtime, [path, file] {
            // Works on copies of path and file, off the coroutine's thread, because hashing a
            // large file would block it.
            return verify_file_with_cache(path, file.size, file.sha256, file.local_name).has_value();
        });
        auto verified = co_await check.join();
        // A failed join is treated like a failed check: the file is downloaded again.
        if (verified && *verified) {
            done += file.size;
            // Skipped files count as progress. With 100 of 400 bytes in place the receiver sees
            // 100, and the next file reports from that offset.
            if (sender) (void)sender->try_send({done, total});
            continue;
        }
        platform::log::info(LOG_TARGET, "Downloading {} from {}", file.local_name, hub_url(file));
        FileJob job;
        job.display_name = display_name;
        job.file = file;
        job.final_path = path;
        job.cooldown_key = key;
        job.client = &*client;
        job.progress = {sender, done, total};
        job.bundle = true;
        // The first failure ends the bundle. Files completed before it keep their final names and
        // are found by the check next time.
        if (auto fetched = co_await download_with_attempts(job); !fetched) co_return fetched;
        done += file.size;
    }
    clear_download_failure(key);
    platform::log::info(LOG_TARGET, "Model bundle downloaded successfully to {}", quoted(folder));
    co_return std::expected<void, std::string>{};
}

}  // namespace transcription::models
