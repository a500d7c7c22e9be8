#pragma once
// The one way the program replaces a small state file on disk, and the
// process-wide bookkeeping of a full disk.
//
// write_atomic writes the new content to a temporary file in the target's
// folder, flushes it, renames it over the target and flushes the folder, so a
// reader (or the next start after a crash) finds either the old file or the
// new one, whole. A full disk is reported once per episode and the disk-full
// notifier is called at most every 30 minutes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/sync.h"

namespace storage::io {

// ---------------------------------------------------------------------------
// Errors

enum class ErrorKind { NotFound, StorageFull, QuotaExceeded, InvalidInput, PermissionDenied, WriteZero, Other };

struct SystemError {
    ErrorKind kind = ErrorKind::Other;
    int os_error = 0;  // 0 for errors the program makes itself
    std::string text;

    // "No space left on device (os error 28)".
    static SystemError from_os(int error);
    static SystemError made(ErrorKind kind, std::string text);
};

inline constexpr std::string_view POISONED_TEXT = "atomic write mutex poisoned";
inline constexpr std::string_view SYMLINK_DIR_TEXT = "Storage directory must not be a symbolic link";
inline constexpr std::string_view INVALID_PATH_TEXT = "Invalid file path";
inline constexpr std::string_view STORAGE_FULL_CODE = "STORAGE_FULL";
inline constexpr std::string_view STORAGE_FULL_MESSAGE = "Your disk is full. Free up space and try again.";

// ---------------------------------------------------------------------------
// Storage categories of disk-full reports

enum class StorageCategory { Credentials, Config, History, Vocabulary, ModelDownload, Other };

// "credentials", "config", "history", "vocabulary", "model_download", "other".
std::string_view category_text(StorageCategory category);
// The category named by its text; none for any other text.
std::optional<StorageCategory> category_from_text(std::string_view text);
// Chosen from the final name of the path; never ModelDownload.
StorageCategory category_for_path(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Process-wide state

// Held for the whole of every write_atomic and recover_legacy_backup.
extern platform::runtime::PoisonableMutex<> WRITE_LOCK;

struct NoSpaceState {
    std::atomic<std::int64_t> last_full_ms{0};
    std::atomic<std::int64_t> last_notified_ms{0};
    std::atomic<bool> episode_reported{false};
};
extern NoSpaceState NO_SPACE;

inline constexpr std::int64_t NOTIFY_INTERVAL_MS = 1'800'000;
inline constexpr std::int64_t RECENTLY_FULL_MS = 60'000;
inline constexpr std::uint64_t SMALL_WRITE_MARGIN = 1'048'576;
inline constexpr int MAX_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds RETRY_STEP{25};

// Deletes its file when destroyed while armed; errors are ignored.
class TmpFileGuard {
public:
    explicit TmpFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    TmpFileGuard(const TmpFileGuard&) = delete;
    TmpFileGuard& operator=(const TmpFileGuard&) = delete;
    ~TmpFileGuard();
    void disarm() { armed_ = false; }

private:
    std::filesystem::path path_;
    bool armed_ = true;
};

// ---------------------------------------------------------------------------
// Operations

// Replaces `path` durably with `content`. With `remove_backup` the ".bak"
// sibling is deleted after the rename. Errors: "atomic write mutex poisoned",
// "Invalid file path", "Storage directory must not be a symbolic link", a
// system error's text, or "STORAGE_FULL: Your disk is full. Free up space
// and try again. (<system error text>)".
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view content,
                                              bool remove_backup);

// Replaces a file the user chose (an export) with `content`: written to a
// temporary file beside it, flushed and renamed over it, so a failure leaves
// the earlier file whole and no temporary file behind. Unlike write_atomic it
// leaves the user's folder as it is: the new file keeps the replaced file's
// permission bits, or gets the usual ones of a new file (0666 less the
// umask). A link at `path` is replaced, never followed. Honours the fault
// hook at OpenTemporary, Write, SyncFile and Rename.
std::expected<void, SystemError> replace_user_file(const std::filesystem::path& path, std::string_view content);

// Replaces a file whose loss costs only time (a cache whose readers check
// it whole): written to a temporary file beside it and renamed over it,
// never flushed, in a folder that must exist. Readers see the old file or
// the new one; after a crash it may be missing, old or torn. Honours the
// fault hook at OpenTemporary, Write and Rename.
std::expected<void, SystemError> replace_cache_file(const std::filesystem::path& path, std::string_view content);

// Writes `content` into `path` at byte `offset`, cutting off whatever
// followed that byte first (a torn earlier append), and flushes it: after a
// crash the file holds its first `offset` bytes and then all of `content`,
// a beginning of it, or nothing of it; a failure takes the append back as
// far as the disk lets it. The file is created owner-only when
// missing, and its folder flushed when `offset` is 0. A link at `path`, or
// a file shorter than `offset`, is refused. Honours the fault hook at
// OpenForAppend, Truncate, Write, SyncFile and SyncDirectory.
std::expected<void, SystemError> append_durable(const std::filesystem::path& path, std::uint64_t offset,
                                                std::string_view content);

// When `path` is missing and its ".bak" sibling exists, renames the sibling
// onto the path. Taken under WRITE_LOCK.
std::expected<void, SystemError> recover_legacy_backup(const std::filesystem::path& path);

// Moves a file the program cannot read out of its way without losing it:
// renamed to its name followed by `suffix`, or by `suffix` and "-2", "-3",
// … while that name is taken (nothing is ever replaced), and the folder
// flushed. Answers the new path. Taken under WRITE_LOCK.
std::expected<std::filesystem::path, SystemError> set_aside(const std::filesystem::path& path,
                                                            std::string_view suffix);

// Refuses anything that is not a real folder (a symbolic link included) and
// sets the folder's mode to 0700.
std::expected<void, SystemError> restrict_dir_to_owner(const std::filesystem::path& folder);

// Flushes a folder, so that a rename or removal inside it is durable.
std::expected<void, SystemError> sync_directory(const std::filesystem::path& folder);

// Bytes an unprivileged writer may still use on the file system of the
// nearest existing ancestor of `path`; none when none can be examined.
std::optional<std::uint64_t> available_space(const std::filesystem::path& path);

// Whether a write of `bytes` into `folder` is expected to fit; probes the
// disk with a real write when space is short or the disk was full lately.
bool has_room_for_small_write(const std::filesystem::path& folder, std::uint64_t bytes, StorageCategory category);

// The first report of a disk-full episode is a throttled failure report,
// later ones breadcrumbs.
void report_no_space(StorageCategory category);
// The same for a category given by its text (command failure reporting);
// an unknown text counts as "other".
void report_no_space(std::string_view category);
bool is_storage_full(const SystemError& error);
// Ends a disk-full episode (logged and recorded once).
void mark_storage_recovered();
// The same, under the name the model downloader uses.
inline void note_write_succeeded() { mark_storage_recovered(); }

// Installs the disk-full notifier once; later calls are ignored.
void set_no_space_notifier(std::function<void()> notifier);

// ---------------------------------------------------------------------------
// Helpers for the stores built on this module

// "config.json" gives "config.bak"; a name without extension gets ".bak".
std::filesystem::path backup_sibling(const std::filesystem::path& path);
// ".<name>.<32 hex digits>.tmp" beside the path ("data" for a missing or
// non-UTF-8 name).
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// Whether the path exists (following links). Only "not found" means no; any
// other failure to read its status is returned as an error.
std::expected<bool, SystemError> path_exists(const std::filesystem::path& path);

// Reads a whole regular file of at most `max_bytes`; a larger file is
// refused with kind InvalidInput and the text "file is larger than N bytes",
// anything but a regular file (a FIFO, a device) with "not a regular file",
// without waiting on it.
std::expected<std::string, SystemError> read_file_capped(const std::filesystem::path& path, std::uint64_t max_bytes);

// ---------------------------------------------------------------------------
// Seams: telemetry, clocks and injected faults

// Where disk-full reports, breadcrumbs and the recovery log line go.
struct Telemetry {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    std::function<void(std::string_view category, std::string_view message, const Pairs& data)> breadcrumb;
    std::function<void(std::string_view kind, std::string_view area, const Pairs& tags)> ux_failure;
    std::function<void(std::string_view message)> log_info;
};
// Replaces the telemetry; an empty member restores that member's default.
void set_telemetry(Telemetry telemetry);

// The wall clock of the disk-full times and the monotonic clock of the
// waits between attempts; a null pointer restores the system's. The clocks
// must outlive their use.
void set_clocks(const platform::runtime::WallClock* wall, const platform::runtime::MonotonicClock* monotonic);

// The steps at which a fault can be injected. The hook runs before the real
// step; a non-zero result fails the step with that error number.
enum class FaultPoint {
    CreateDirectory,
    OpenTemporary,
    Write,
    SyncFile,
    Rename,
    RemoveBackup,
    SyncDirectory,
    Status,
    Read,
    ProbeOpen,
    ProbeWrite,
    OpenForAppend,
    Truncate,
};
using FaultHook = std::function<int(FaultPoint, const std::filesystem::path&)>;
// Installs (or, with an empty hook, removes) the fault hook.
void set_fault_hook(FaultHook hook);
// The error number the fault hook injects at `point` for `path` (0: none),
// for writers outside this module that honour the same seam.
int injected_fault(FaultPoint point, const std::filesystem::path& path);

// Returns the disk-full state to its start values (tests only).
void reset_no_space_state();

}  // namespace storage::io
