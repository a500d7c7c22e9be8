/*
 * Replaces, appends, reads and sets aside files, and keeps track of periods when the disk is full.
 * The replacing functions share one path: a temporary file beside the target is filled and renamed
 * over it, while a guard deletes it if a step fails. write_atomic adds WRITE_LOCK, retries and a
 * folder flush, and its outcome feeds NO_SPACE: a full disk opens an episode that is reported and
 * notified, and a later success closes it. has_room_for_small_write reads and updates the same
 * state. Fault hook, telemetry and clocks can be swapped at run time.
 */
#include "storage/io.h"

#include "observability/reports.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/log/log.h"
#include "platform/util/text.h"
#include "platform/util/uuid.h"

namespace storage::io {

namespace fs = std::filesystem;

// Held by write_atomic, recover_legacy_backup and set_aside, so none of these sees another's work
// half done. A poisoned lock makes all three refuse. The other writers here do not take it.
platform::runtime::PoisonableMutex<> WRITE_LOCK;
// Shared by the writers and the space check. In both time fields 0 means "none", which is why real
// times are stored as at least 1.
NoSpaceState NO_SPACE;

namespace {

constexpr std::string_view LOG_TARGET = "quillory_desktop_lib::storage::io";

// ---------------------------------------------------------------------------
// Seams

std::mutex seam_mutex;
// Guarded by seam_mutex, as is telemetry_override. Readers copy the shared pointer, so replacing
// the value does not destroy an object still in use.
std::shared_ptr<const FaultHook> fault_hook;
std::shared_ptr<const Telemetry> telemetry_override;
std::atomic<const platform::runtime::WallClock*> wall_clock{nullptr};
std::atomic<const platform::runtime::MonotonicClock*> monotonic_clock{nullptr};
// Null until set_no_space_notifier installs a function, which then stays for good.
std::atomic<std::function<void()>*> no_space_notifier{nullptr};

// Asks the hook whether a step should fail: 0 means carry on, and another value is treated as the
// errno of that step.
int injected(FaultPoint point, const fs::path& path) {
    std::shared_ptr<const FaultHook> hook;
    {
        // The lock covers only the copy. The hook runs outside it, so it may call set_fault_hook
        // without deadlocking on this non-recursive mutex.
        std::lock_guard lock(seam_mutex);
        hook = fault_hook;
    }
    return hook && *hook ? (*hook)(point, path) : 0;
}

std::shared_ptr<const Telemetry> telemetry() {
    std::lock_guard lock(seam_mutex);
    return telemetry_override;
}

void emit_breadcrumb(std::string_view category, std::string_view message, const Telemetry::Pairs& data) {
    auto t = telemetry();
    // Each callback is checked by itself: an override that sets only some of them leaves the rest
    // going to the regular sinks.
    if (t && t->breadcrumb) {
        t->breadcrumb(category, message, data);
        return;
    }
    observability::DataPairs pairs;
    for (const auto& [key, value] : data) pairs.emplace_back(key, value);
    observability::breadcrumb(category, message, pairs);
}

void emit_ux_failure(std::string_view kind, std::string_view area, const Telemetry::Pairs& tags) {
    auto t = telemetry();
    if (t && t->ux_failure) {
        t->ux_failure(kind, area, tags);
        return;
    }
    observability::capture_ux_failure_throttled_with_tags(kind, area, tags, {});
}

void emit_log_info(std::string_view message) {
    auto t = telemetry();
    if (t && t->log_info) {
        t->log_info(message);
        return;
    }
    platform::log::info(LOG_TARGET, "{}", message);
}

std::int64_t now_ms() {
    const auto* clock = wall_clock.load();
    auto now = clock != nullptr ? clock->now() : platform::runtime::system_wall_clock().now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Times before 1970 become 0, so the values kept in NO_SPACE are not negative.
    return ms < 0 ? 0 : ms;
}

void sleep_for(std::chrono::milliseconds duration) {
    const auto* clock = monotonic_clock.load();
    (clock != nullptr ? *clock : platform::runtime::system_monotonic_clock()).block_for(duration);
}

// ---------------------------------------------------------------------------
// Small helpers

ErrorKind kind_of(int error) {
    // NotFound is what write_atomic retries, and the two full-disk kinds are what is_storage_full
    // looks for. A number not listed here is still kept in SystemError::os_error.
    switch (error) {
    case ENOENT:
        return ErrorKind::NotFound;
    case ENOSPC:
        return ErrorKind::StorageFull;
    case EDQUOT:
        return ErrorKind::QuotaExceeded;
    case EACCES:
    case EPERM:
        return ErrorKind::PermissionDenied;
    case EINVAL:
        return ErrorKind::InvalidInput;
    default:
        return ErrorKind::Other;
    }
}

std::unexpected<SystemError> os_failure(int error) { return std::unexpected(SystemError::from_os(error)); }

// Computes now - then, but clamps where the subtraction would overflow, which is undefined for
// signed integers. With now at the maximum and then = -1, the first test compares the maximum with
// the maximum minus 1 and returns the maximum.
std::int64_t saturating_elapsed(std::int64_t now, std::int64_t then) {
    if (then < 0 && now > std::numeric_limits<std::int64_t>::max() + then) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (then > 0 && now < std::numeric_limits<std::int64_t>::min() + then) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return now - then;
}

}  // namespace

namespace {

// The final name as UTF-8 text, or none when missing or not UTF-8.
std::optional<std::string> utf8_file_name(const fs::path& path) {
    std::string name = path.filename().native();
    if (name.empty() || !platform::util::is_valid_utf8(name)) {
        return std::nullopt;
    }
    return name;
}

// 32 lower-case hexadecimal digits of a fresh version-4 UUID.
std::string simple_uuid_v4() {
    std::string text = platform::util::Uuid::new_v4().to_string();
    std::erase(text, '-');
    return text;
}

// Same options for temporary and probe files: write-only, exclusive create,
// no symbolic link, close on exec, owner-only.
std::expected<int, SystemError> open_exclusive(const fs::path& path, FaultPoint point) {
    if (int error = injected(point, path)) {
        return os_failure(error);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return os_failure(errno);
    }
    return fd;
}

// write may take only part of the data, so the loop goes on from where it stopped: if 6 of 10
// bytes are taken, the next call offers the last 4. The fault point is asked before every call, so
// a hook can fail a later piece. Empty content succeeds without a call.
std::expected<void, SystemError> write_all(int fd, std::string_view content, const fs::path& path) {
    std::size_t written = 0;
    while (written < content.size()) {
        if (int error = injected(FaultPoint::Write, path)) {
            return os_failure(error);
        }
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_failure(errno);
        }
        // Treated as an error, since a write that makes no progress could otherwise keep the loop
        // running forever.
        if (n == 0) {
            return std::unexpected(SystemError::made(ErrorKind::WriteZero, "failed to write whole buffer"));
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// The fault point is asked once; only an fsync interrupted by a signal is repeated.
std::expected<void, SystemError> sync_fd(int fd, const fs::path& path, FaultPoint point) {
    if (int error = injected(point, path)) {
        return os_failure(error);
    }
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return os_failure(errno);
        }
    }
    return {};
}

// Owns a descriptor and closes it exactly once. After close() the stored value is -1, so the
// destructor does not close a number that the system may since have given to another file.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() { close(); }
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

std::expected<void, SystemError> create_folder(const fs::path& folder) {
    if (int error = injected(FaultPoint::CreateDirectory, folder)) {
        return os_failure(error);
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return os_failure(ec.value());
    }
    return {};
}

// Creation comes first because the mode can only be set on an existing folder. create_directories
// accepts a link that leads to a folder; restrict_dir_to_owner then rejects it.
std::expected<void, SystemError> prepare_folder(const fs::path& folder) {
    if (auto made = create_folder(folder); !made) {
        return made;
    }
    return restrict_dir_to_owner(folder);
}

// Gives "." for a bare name such as "a.json", so the folder can still be opened and flushed. An
// empty path, or one ending in a slash, has no file name and gives none.
std::optional<fs::path> parent_folder(const fs::path& path) {
    if (path.empty() || !path.has_filename()) {
        return std::nullopt;
    }
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Fills the open temporary file, flushes and closes it, and renames it over
// `path`, each step with its fault point. The caller's guard removes the
// temporary file on a failure.
// A cache whose loss costs only time is renamed into place unflushed.
enum class Flush { before_rename, never };

std::expected<void, SystemError> fill_and_rename(FdCloser& file, const fs::path& temporary, const fs::path& path,
                                                 std::string_view content, Flush flush = Flush::before_rename) {
    if (auto written = write_all(file.get(), content, temporary); !written) {
        return written;
    }
    // Without this flush a power cut after the rename could leave the final name on a file whose
    // data never reached the disk.
    if (flush == Flush::before_rename) {
        if (auto synced = sync_fd(file.get(), temporary, FaultPoint::SyncFile); !synced) {
            return synced;
        }
    }
    // Closed here rather than by the destructor, so the file is no longer open when it takes its
    // final name.
    file.close();
    if (int error = injected(FaultPoint::Rename, path)) {
        return os_failure(error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return os_failure(errno);
    }
    return {};
}

// One try of write_atomic, which holds WRITE_LOCK around it. The steps are: prepare the folder,
// fill a temporary file, rename it, drop the backup, flush the folder. The backup goes only after
// the rename, so a failure before that leaves it in place.
std::expected<void, SystemError> attempt_write(const fs::path& path, std::string_view content, bool remove_backup) {
    auto parent = parent_folder(path);
    if (!parent) {
        return std::unexpected(SystemError::made(ErrorKind::InvalidInput, std::string(INVALID_PATH_TEXT)));
    }
    if (auto ready = prepare_folder(*parent); !ready) {
        return std::unexpected(ready.error());
    }
    fs::path temporary = temporary_path_for(path);
    auto opened = open_exclusive(temporary, FaultPoint::OpenTemporary);
    if (!opened && opened.error().kind == ErrorKind::NotFound) {
        // The folder vanished between its creation and the open.
        if (auto ready = prepare_folder(*parent); !ready) {
            return std::unexpected(ready.error());
        }
        // The same temporary name can be used again, because the failed open created nothing.
        opened = open_exclusive(temporary, FaultPoint::OpenTemporary);
    }
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // Armed only once the open has succeeded; otherwise a name clash would delete a file that this
    // call did not create. Being declared before the closer, it is destroyed after it, so the file
    // is closed before it is unlinked.
    TmpFileGuard guard(temporary);
    FdCloser file(*opened);
    if (auto renamed = fill_and_rename(file, temporary, path, content); !renamed) {
        return renamed;
    }
    if (remove_backup && injected(FaultPoint::RemoveBackup, path) == 0) {
        ::unlink(backup_sibling(path).c_str());
    }
    // By now the new content already stands under its final name. A failure here is still
    // returned, because the rename may not survive a power cut; the guard's unlink then finds
    // nothing to remove.
    if (auto synced = sync_directory(*parent); !synced) {
        return synced;
    }
    guard.disarm();
    return {};
}

// Calls the notifier at most once per NOTIFY_INTERVAL_MS within an episode. A stored time of 0
// means no notice has gone out yet, so the first one is due at once.
void notify_if_due(std::int64_t now) {
    std::int64_t last = NO_SPACE.last_notified_ms.load();
    bool due = last == 0 || saturating_elapsed(now, last) >= NOTIFY_INTERVAL_MS;
    // The exchange settles races: if two threads both read 0, one stores its time and goes on,
    // while the other finds the value changed and returns without notifying.
    if (!due || !NO_SPACE.last_notified_ms.compare_exchange_strong(last, std::max<std::int64_t>(now, 1))) {
        return;
    }
    if (auto* notifier = no_space_notifier.load(std::memory_order_acquire)) {
        (*notifier)();
    }
}

// Records the time before reporting, so a space check running meanwhile already knows that the
// disk was full.
void note_disk_full(StorageCategory category) {
    std::int64_t now = now_ms();
    NO_SPACE.last_full_ms.store(std::max<std::int64_t>(now, 1));
    report_no_space(category);
    notify_if_due(now);
}

}  // namespace

// ---------------------------------------------------------------------------

SystemError SystemError::from_os(int error) {
    // Returns null for a number it does not know, hence the fallback text. For ENOENT the finished
    // text is "No such file or directory (os error 2)".
    const char* description = ::strerrordesc_np(error);
    std::string text = description != nullptr ? description : "Unknown error " + std::to_string(error);
    text += " (os error " + std::to_string(error) + ")";
    return SystemError{kind_of(error), error, std::move(text)};
}

// For failures that no system call reported; os_error stays 0, so only the kind classifies them.
SystemError SystemError::made(ErrorKind kind, std::string text) { return SystemError{kind, 0, std::move(text)}; }

std::string_view category_text(StorageCategory category) {
    switch (category) {
    case StorageCategory::Credentials:
        return "credentials";
    case StorageCategory::Config:
        return "config";
    case StorageCategory::History:
        return "history";
    case StorageCategory::Vocabulary:
        return "vocabulary";
    case StorageCategory::ModelDownload:
        return "model_download";
    case StorageCategory::Other:
        break;
    }
    return "other";
}

// Searches with category_text itself, so the two directions cannot disagree. A category added to
// the enum must also be added to this list, or its text will not be recognised.
std::optional<StorageCategory> category_from_text(std::string_view text) {
    for (auto category : {StorageCategory::Credentials, StorageCategory::Config, StorageCategory::History,
                          StorageCategory::Vocabulary, StorageCategory::ModelDownload, StorageCategory::Other}) {
        if (category_text(category) == text) {
            return category;
        }
    }
    return std::nullopt;
}

// Sorts by file name alone and ignores the folder. Some rules are prefixes and some need the whole
// name: "history.bak" counts as history, but "config.bak" falls through to Other.
StorageCategory category_for_path(const fs::path& path) {
    auto name = utf8_file_name(path);
    if (!name) {
        return StorageCategory::Other;
    }
    if (name->starts_with("auth_credentials")) {
        return StorageCategory::Credentials;
    }
    if (*name == "config.json") {
        return StorageCategory::Config;
    }
    if (name->starts_with("history") || *name == "statistics.json") {
        return StorageCategory::History;
    }
    if (name->starts_with("vocabulary")) {
        return StorageCategory::Vocabulary;
    }
    return StorageCategory::Other;
}

// Deletes the temporary file unless disarm() was called, which covers every early return. The
// unlink result is ignored, since after a completed rename the name is gone anyway.
TmpFileGuard::~TmpFileGuard() {
    if (armed_) {
        ::unlink(path_.c_str());
    }
}

// Swaps the last extension instead of adding one: "config.json" gives "config.bak".
fs::path backup_sibling(const fs::path& path) {
    fs::path sibling = path;
    sibling.replace_extension("bak");
    return sibling;
}

// Stays in the target's own folder because rename cannot cross file systems. "a/config.json" gives
// "a/.config.json.", then 32 hexadecimal digits, then ".tmp"; a name that is not UTF-8 is replaced
// by "data".
fs::path temporary_path_for(const fs::path& path) {
    std::string name = utf8_file_name(path).value_or("data");
    fs::path folder = path.has_filename() ? path.parent_path() : path;
    return folder / ("." + name + "." + simple_uuid_v4() + ".tmp");
}

// Runs attempt_write up to MAX_ATTEMPTS times under WRITE_LOCK, then updates the full-disk state
// from the last outcome. The folder is created if missing and set to owner-only, so this suits the
// application's own folders; replace_user_file leaves the folder as it is.
std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view content, bool remove_backup) {
    std::optional<SystemError> failure;
    {
        auto guard = WRITE_LOCK.lock();
        if (guard.poisoned()) {
            return std::unexpected(std::string(POISONED_TEXT));
        }
        for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
            auto result = attempt_write(path, content, remove_backup);
            if (result) {
                failure.reset();
                break;
            }
            failure = std::move(result.error());
            // Only NotFound is worth another try, as it can mean that the folder disappeared
            // midway. Other failures, a full disk among them, are returned at once.
            if (is_storage_full(*failure) || failure->kind != ErrorKind::NotFound) {
                break;
            }
            // Puts the folder back before the next try; if that fails, its error replaces the
            // earlier one.
            if (auto parent = parent_folder(path)) {
                if (auto ready = prepare_folder(*parent); !ready) {
                    failure = std::move(ready.error());
                    break;
                }
            }
            if (attempt == MAX_ATTEMPTS) {
                break;
            }
            // The pause grows with each try: one RETRY_STEP after the first failure, two after the
            // second. WRITE_LOCK stays held, so other writers wait as well.
            sleep_for(RETRY_STEP * attempt);
        }
    }
    // From here on the lock is released, so a notifier that itself calls write_atomic does not
    // block on the lock of this call.
    if (!failure) {
        mark_storage_recovered();
        return {};
    }
    if (is_storage_full(*failure)) {
        note_disk_full(category_for_path(path));
        // Puts the code first, so a caller that gets only text can tell a full disk from other
        // failures by its start.
        return std::unexpected(std::string(STORAGE_FULL_CODE) + ": " + std::string(STORAGE_FULL_MESSAGE) + " (" +
                               failure->text + ")");
    }
    return std::unexpected(failure->text);
}

// Replaces a file without touching its folder: nothing is created and no folder mode is changed,
// so a missing folder is an error. It takes no lock and makes no retry. If the path is a symbolic
// link, the rename replaces the link and not the file it points to.
std::expected<void, SystemError> replace_user_file(const fs::path& path, std::string_view content) {
    auto parent = parent_folder(path);
    if (!parent) {
        return std::unexpected(SystemError::made(ErrorKind::InvalidInput, std::string(INVALID_PATH_TEXT)));
    }
    // The replaced file's bits, read from the file itself (not through a
    // link); a new file gets what a plain write would have given it.
    std::optional<mode_t> kept_mode;
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        // Drops the file-type bits and keeps the permissions with setuid, setgid and sticky:
        // 0100644 becomes 0644.
        kept_mode = existing.st_mode & 07777;
    }
    fs::path temporary = temporary_path_for(path);
    if (int error = injected(FaultPoint::OpenTemporary, temporary)) {
        return os_failure(error);
    }
    // 0666 is reduced by the process umask, so a umask of 022 gives a new file 0644.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return os_failure(errno);
    }
    TmpFileGuard guard(temporary);
    FdCloser file(fd);
    // fchmod ignores the umask, so the old bits arrive exactly. It runs before any content is
    // written, so the text of a 0600 file never sits under the wider mode used at creation.
    if (kept_mode && ::fchmod(fd, *kept_mode) != 0) {
        return os_failure(errno);
    }
    if (auto renamed = fill_and_rename(file, temporary, path, content); !renamed) {
        return renamed;
    }
    guard.disarm();
    // The file is complete and in place; a folder that cannot be flushed
    // only makes the rename less durable across a power cut.
    (void)sync_directory(*parent);
    return {};
}

// The quick variant: neither the file nor its folder is flushed, so a power cut may lose the
// content. Readers still see a whole old or new file while the system runs. The file is created
// 0600, and a missing folder is an error.
std::expected<void, SystemError> replace_cache_file(const fs::path& path, std::string_view content) {
    if (!parent_folder(path)) {
        return std::unexpected(SystemError::made(ErrorKind::InvalidInput, std::string(INVALID_PATH_TEXT)));
    }
    fs::path temporary = temporary_path_for(path);
    auto opened = open_exclusive(temporary, FaultPoint::OpenTemporary);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    TmpFileGuard guard(temporary);
    FdCloser file(*opened);
    if (auto renamed = fill_and_rename(file, temporary, path, content, Flush::never); !renamed) {
        return renamed;
    }
    guard.disarm();
    return {};
}

// Renames the .bak sibling back to the main name, but only when the main file is missing; an
// existing main file wins, whatever it holds. With neither present it succeeds and changes
// nothing.
std::expected<void, SystemError> recover_legacy_backup(const fs::path& path) {
    auto guard = WRITE_LOCK.lock();
    if (guard.poisoned()) {
        return std::unexpected(SystemError::made(ErrorKind::Other, std::string(POISONED_TEXT)));
    }
    auto exists = path_exists(path);
    if (!exists) {
        return std::unexpected(exists.error());
    }
    if (*exists) {
        return {};
    }
    fs::path backup = backup_sibling(path);
    auto backup_exists = path_exists(backup);
    if (!backup_exists) {
        return std::unexpected(backup_exists.error());
    }
    if (*backup_exists) {
        if (int error = injected(FaultPoint::Rename, path)) {
            return os_failure(error);
        }
        if (::rename(backup.c_str(), path.c_str()) != 0) {
            return os_failure(errno);
        }
    }
    return {};
}

// Moves a file out of the way under its own name plus the suffix and returns the new path. For
// "a.json" and ".bad" it tries "a.json.bad", then "a.json.bad-2", up to "-100", and gives EEXIST
// if all are taken.
std::expected<fs::path, SystemError> set_aside(const fs::path& path, std::string_view suffix) {
    auto guard = WRITE_LOCK.lock();
    if (guard.poisoned()) {
        return std::unexpected(SystemError::made(ErrorKind::Other, std::string(POISONED_TEXT)));
    }
    if (int error = injected(FaultPoint::Rename, path)) {
        return os_failure(error);
    }
    const std::string base = path.filename().string() + std::string(suffix);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // A second name first, then the old one goes: a link never replaces a
    // file that holds the name already, and a crash between the two leaves
    // both names, never neither.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const fs::path target = folder / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        if (::link(path.c_str(), target.c_str()) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return os_failure(errno);
        }
        if (::unlink(path.c_str()) != 0) {
            return os_failure(errno);
        }
        // An error here comes after the move: the file already has its new name, but the caller
        // does not get that path.
        if (auto synced = sync_directory(folder); !synced) {
            return std::unexpected(synced.error());
        }
        return target;
    }
    return os_failure(EEXIST);
}

// Sets the folder to 0700, whatever its mode was. lstat looks at the name itself, so a symbolic
// link is refused even when it leads to a folder.
std::expected<void, SystemError> restrict_dir_to_owner(const fs::path& folder) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        return os_failure(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::unexpected(SystemError::made(ErrorKind::PermissionDenied, std::string(SYMLINK_DIR_TEXT)));
    }
    // The mode is changed through this descriptor, so it applies to the folder that was opened
    // even if the name is exchanged meanwhile. O_NOFOLLOW covers a link put there after the lstat.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return os_failure(errno);
    }
    FdCloser closer(fd);
    while (::fchmod(fd, 0700) != 0) {
        if (errno != EINTR) {
            return os_failure(errno);
        }
    }
    return {};
}

// Makes created, renamed and removed names in the folder durable; fsync on a file alone need not
// cover its directory entry.
std::expected<void, SystemError> sync_directory(const fs::path& folder) {
    if (int error = injected(FaultPoint::SyncDirectory, folder)) {
        return os_failure(error);
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return os_failure(errno);
    }
    FdCloser closer(fd);
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return os_failure(errno);
        }
    }
    return {};
}

// Reports the space at the nearest existing ancestor, so it can be asked about a path not yet
// created. If only "/a" exists, "/a/b/c" is tried, then "/a/b", then "/a". None means unknown, not
// zero.
std::optional<std::uint64_t> available_space(const fs::path& path) {
    // c_str() would end at the embedded null, and a different, shorter path would be measured.
    if (path.native().find('\0') != std::string::npos) {
        return std::nullopt;
    }
    fs::path candidate = path;
    for (;;) {
        struct stat status {};
        if (!candidate.empty() && ::stat(candidate.c_str(), &status) == 0) {
            break;
        }
        fs::path parent = candidate.parent_path();
        // Ends the climb: a relative path runs out to an empty parent, and the root is its own
        // parent.
        if (parent.empty() || parent == candidate) {
            return std::nullopt;
        }
        candidate = parent;
    }
    struct statvfs info {};
    if (::statvfs(candidate.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // f_bavail counts what unprivileged users may use, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000 bytes.
    std::uint64_t blocks = info.f_bavail;
    std::uint64_t fragment = info.f_frsize;
    if (fragment != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / fragment) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * fragment;
}

// Answers from the free-space figure when it is ample and otherwise writes a trial file of the
// same size. It returns false only when that trial hits a full disk or quota, so true is no
// promise that the write will succeed.
bool has_room_for_small_write(const fs::path& folder, std::uint64_t bytes, StorageCategory category) {
    std::int64_t now = now_ms();
    std::int64_t last_full = NO_SPACE.last_full_ms.load();
    // Shortly after a full disk the free-space figure is not enough: only a trial write can give
    // the answer and end the episode.
    bool recently_full = last_full != 0 && saturating_elapsed(now, last_full) < RECENTLY_FULL_MS;
    if (!recently_full) {
        // Saturates, so a huge request cannot wrap round to a small number and pass the test.
        std::uint64_t needed = bytes > std::numeric_limits<std::uint64_t>::max() - SMALL_WRITE_MARGIN
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : bytes + SMALL_WRITE_MARGIN;
        if (auto space = available_space(folder); space && *space >= needed) {
            return true;
        }
    }

    auto probe = [&]() -> std::expected<void, SystemError> {
        fs::path probe_path = folder / (".quillory-space-probe." + simple_uuid_v4() + ".tmp");
        auto opened = open_exclusive(probe_path, FaultPoint::ProbeOpen);
        if (!opened) {
            return std::unexpected(opened.error());
        }
        TmpFileGuard guard(probe_path);
        FdCloser file(*opened);
        static const std::array<char, 4096> zeros{};
        std::uint64_t left = bytes;
        while (left > 0) {
            // Writes in pieces of at most 4096 bytes: 10000 bytes go out as 4096, 4096 and 1808.
            auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
            if (int error = injected(FaultPoint::ProbeWrite, probe_path)) {
                return os_failure(error);
            }
            if (auto written = write_all(*opened, std::string_view(zeros.data(), piece), probe_path); !written) {
                return written;
            }
            left -= piece;
        }
        // Needed for the answer, since a file system may put off allocating blocks and report a
        // lack of space only at the flush.
        return sync_fd(*opened, probe_path, FaultPoint::SyncFile);
    };

    auto probed = probe();
    if (probed) {
        mark_storage_recovered();
        return true;
    }
    if (is_storage_full(probed.error())) {
        note_disk_full(category);
        return false;
    }
    // The caller's own write will surface whatever else went wrong.
    return true;
}

void report_no_space(StorageCategory category) {
    Telemetry::Pairs data{{"storage.operation", std::string(category_text(category))}};
    // exchange returns the old flag, so only the first report of an episode counts as a failure;
    // later ones leave just a breadcrumb until the flag is cleared.
    if (!NO_SPACE.episode_reported.exchange(true)) {
        emit_ux_failure("storage.no_space", "storage", data);
    } else {
        emit_breadcrumb("storage", "storage.no_space", data);
    }
}

void report_no_space(std::string_view category) {
    report_no_space(category_from_text(category).value_or(StorageCategory::Other));
}

// Looks at both number and kind, so an error built by SystemError::made, whose number is 0, is
// recognised too.
bool is_storage_full(const SystemError& error) {
    return error.os_error == ENOSPC || error.os_error == EDQUOT || error.kind == ErrorKind::StorageFull ||
           error.kind == ErrorKind::QuotaExceeded;
}

// Called after every successful write_atomic or trial write. It clears all three fields, so the
// next full disk is reported and notified at once; the recovery message appears only if an episode
// was open.
void mark_storage_recovered() {
    std::int64_t old_full = NO_SPACE.last_full_ms.exchange(0);
    bool old_flag = NO_SPACE.episode_reported.exchange(false);
    NO_SPACE.last_notified_ms.store(0);
    if (old_full != 0 || old_flag) {
        emit_log_info("Storage writes succeeded again after a full disk");
        emit_breadcrumb("storage", "storage.recovered", {});
    }
}

void set_no_space_notifier(std::function<void()> notifier) {
    // Set once and read without a lock for the rest of the process.
    auto* candidate = new std::function<void()>(std::move(notifier));
    std::function<void()>* expected = nullptr;
    // The first notifier wins and a later one is discarded. The release here pairs with the
    // acquire in notify_if_due, so a thread that sees the pointer also sees the finished function.
    if (!no_space_notifier.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
        delete candidate;
    }
}

// Follows links, so a link to a missing target counts as absent. Only ENOENT means false; other
// failures, such as a denied folder, are returned as errors so that they are not taken for
// absence.
std::expected<bool, SystemError> path_exists(const fs::path& path) {
    if (int error = injected(FaultPoint::Status, path)) {
        return os_failure(error);
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return os_failure(errno);
}

// Reads a whole regular file of at most max_bytes; a file of exactly that size is accepted. The
// size is checked on the open descriptor first, which refuses a large file before reading, and
// again for each piece read.
std::expected<std::string, SystemError> read_file_capped(const fs::path& path, std::uint64_t max_bytes) {
    if (int error = injected(FaultPoint::Read, path)) {
        return os_failure(error);
    }
    // Non-blocking: opening a FIFO for reading would otherwise wait for a
    // writer. Only a regular file is read at all.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return os_failure(errno);
    }
    FdCloser closer(fd);
    auto too_large = [&] {
        return std::unexpected(SystemError::made(ErrorKind::InvalidInput,
                                                 "file is larger than " + std::to_string(max_bytes) + " bytes"));
    };
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return os_failure(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return os_failure(EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(SystemError::made(ErrorKind::InvalidInput, "not a regular file"));
    }
    if (static_cast<std::uint64_t>(status.st_size) > max_bytes) {
        return too_large();
    }
    std::string out;
    std::array<char, 16384> buffer{};
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_failure(errno);
        }
        if (n == 0) {
            break;
        }
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            return too_large();
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

// Calls already under way finish with the copy they took; later ones use the new callbacks.
void set_telemetry(Telemetry telemetry) {
    auto next = std::make_shared<Telemetry>(std::move(telemetry));
    std::lock_guard lock(seam_mutex);
    telemetry_override = std::move(next);
}

// Stores plain pointers without taking ownership, so the clocks must outlive their use here. Null
// brings back the system clock.
void set_clocks(const platform::runtime::WallClock* wall, const platform::runtime::MonotonicClock* monotonic) {
    wall_clock.store(wall);
    monotonic_clock.store(monotonic);
}

// Makes the file consist of its first offset bytes followed by content, and flushes it. The caller
// supplies the length it counts as valid: with offset 100 and a file of 130 bytes, the last 30 are
// cut off before the new data is written at 100. It takes no lock, so callers must keep appends to
// one file apart.
std::expected<void, SystemError> append_durable(const fs::path& path, std::uint64_t offset, std::string_view content) {
    auto parent = parent_folder(path);
    if (!parent) {
        return std::unexpected(SystemError::made(ErrorKind::InvalidInput, std::string(INVALID_PATH_TEXT)));
    }
    if (int error = injected(FaultPoint::OpenForAppend, path)) {
        return os_failure(error);
    }
    // Without O_EXCL or O_TRUNC this opens an existing file with its content intact, or creates an
    // empty one. A symbolic link as the last part of the path is refused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return os_failure(errno);
    }
    FdCloser file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return os_failure(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(SystemError::made(ErrorKind::InvalidInput, "not a regular file"));
    }
    // Writing beyond the end would fill the gap with zero bytes, so a file that has lost data is
    // reported instead.
    if (static_cast<std::uint64_t>(status.st_size) < offset) {
        return std::unexpected(SystemError::made(ErrorKind::InvalidInput, "file is shorter than expected"));
    }
    if (static_cast<std::uint64_t>(status.st_size) > offset) {
        if (int error = injected(FaultPoint::Truncate, path)) {
            return os_failure(error);
        }
        if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
            return os_failure(errno);
        }
    }
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return os_failure(errno);
    }
    // A failed append is taken back, as far as the disk lets it: the file
    // stays as it was.
    if (auto written = write_all(fd, content, path); !written) {
        (void)::ftruncate(fd, static_cast<off_t>(offset));
        return written;
    }
    if (auto synced = sync_fd(fd, path, FaultPoint::SyncFile); !synced) {
        (void)::ftruncate(fd, static_cast<off_t>(offset));
        return synced;
    }
    file.close();
    // At offset 0 the file may have just been created, so its directory entry needs a flush too.
    // Later appends leave the name unchanged.
    if (offset == 0) {
        return sync_directory(*parent);
    }
    return {};
}

int injected_fault(FaultPoint point, const fs::path& path) { return injected(point, path); }

void set_fault_hook(FaultHook hook) {
    // An empty function is stored as null, which switches fault injection off.
    std::shared_ptr<const FaultHook> next = hook ? std::make_shared<const FaultHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(seam_mutex);
    fault_hook = std::move(next);
}

// Clears the same fields as mark_storage_recovered, but without a log line or breadcrumb.
void reset_no_space_state() {
    NO_SPACE.last_full_ms.store(0);
    NO_SPACE.last_notified_ms.store(0);
    NO_SPACE.episode_reported.store(false);
}

}  // namespace storage::io
