#pragma once
// The dictation history store: the files in the "quillory" data folder, the
// repository that reads and changes them under one process-wide lock, the
// crash-safe deletion and the corrections of past dictations.
//
// Every operation opens nothing it keeps: it takes IO_LOCK, loads the whole
// state (migrating the legacy files and finishing an interrupted deletion
// first), changes it in memory and writes it back whole through
// storage::io::write_atomic. A damaged or newer file is never overwritten.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/history.h"
#include "contracts/history_correction.h"
#include "platform/json/record.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/sync.h"
#include "storage/io.h"

namespace storage::history {

using quillory_contracts::HistoryCorrectionRequest;
using quillory_contracts::HistoryPage;
using quillory_contracts::StatisticsSnapshot;
using quillory_contracts::TranscriptionRecord;
using quillory_contracts::UsageStats;

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::uint64_t MAX_REVISION = 9007199254740991;  // 2^53 - 1
inline constexpr std::size_t MAX_RECORDS = 500;

inline constexpr std::string_view STATE_FILE = "history-state.v1.json";
inline constexpr std::string_view STATE_BACKUP = "history-state.v1.bak";
inline constexpr std::string_view DELETION_FILE = "history-deletion.v1.json";
inline constexpr std::string_view MIGRATED_FILE = "history-migrated.v1.json";
inline constexpr std::string_view LEGACY_HISTORY_FILE = "history.json";
inline constexpr std::string_view LEGACY_STATISTICS_FILE = "statistics.json";
inline constexpr std::string_view MIGRATED_CONTENT = R"({"version":1})";

// Serialises every history operation of the process, from its load to its
// last write. Taken before storage::io's write lock.
extern platform::runtime::PoisonableMutex<> IO_LOCK;

// "history-state.v1.json". Active days are local calendar dates
// ("2025-03-04"), ascending, without repeats.
struct HistoryDocument {
    std::uint32_t version = 1;
    std::uint64_t revision = 0;
    UsageStats stats;
    std::vector<TranscriptionRecord> records;  // newest first
    std::vector<std::string> completed_operations;  // newest first
    std::vector<std::string> active_days;
    bool operator==(const HistoryDocument &) const = default;
};

inline auto json_schema(platform::json::Tag<HistoryDocument>) {
    using namespace platform::json;
    using D = HistoryDocument;
    return record<D>("HistoryDocument",
        field("version", &D::version),
        field("revision", &D::revision),
        field("stats", &D::stats),
        field("records", &D::records),
        field("completed_operations", &D::completed_operations),
        field("active_days", &D::active_days));
}

// "history-deletion.v1.json": the one record being deleted, or none while
// the whole history is being cleared.
struct PendingDeletion {
    std::uint32_t version = 1;
    std::optional<std::string> id;
    bool operator==(const PendingDeletion &) const = default;
};

inline auto json_schema(platform::json::Tag<PendingDeletion>) {
    using namespace platform::json;
    return record<PendingDeletion>("PendingDeletion",
        field("version", &PendingDeletion::version),
        nullable("id", &PendingDeletion::id));
}

// The legacy "history.json".
struct TranscriptionHistory {
    std::vector<TranscriptionRecord> records;
    bool operator==(const TranscriptionHistory &) const = default;
};

inline auto json_schema(platform::json::Tag<TranscriptionHistory>) {
    using namespace platform::json;
    return record<TranscriptionHistory>("TranscriptionHistory", field("records", &TranscriptionHistory::records));
}

// The dictionary store's removal of the learning evidence taken from one
// history record (or from all of them when `id` is none), in the stores
// under `folder`. The dictionary module supplies the real one.
class EvidenceForgetter {
public:
    virtual ~EvidenceForgetter() = default;
    virtual Result<void> forget_history_in(const std::filesystem::path &folder,
                                           const std::optional<std::string> &id) = 0;
};

// The forgetter that HistoryRepository::app uses. Until the dictionary store
// installs its own there is no evidence anywhere, and forgetting succeeds.
void set_evidence_forgetter(std::shared_ptr<EvidenceForgetter> forgetter);
std::shared_ptr<EvidenceForgetter> evidence_forgetter();

// Test seam: called with the name of each completed step of a deletion and of
// a migration ("deletion-marked", "deletion-state-saved", "deletion-copies-cleaned",
// "deletion-evidence-forgotten", "deletion-marker-removed", "migration-saved"),
// so crash tests can stop the process between them. Empty: nothing is called.
void set_checkpoint_hook(std::function<void(std::string_view step)> hook);

// The remember step of a correction, run under IO_LOCK with the record as it
// is stored; its error text fails the correction before anything is written.
using RememberStep = std::function<Result<void>(const TranscriptionRecord &)>;

class HistoryRepository {
public:
    // The history folder of the user's data directory.
    static Result<HistoryRepository> app();

    explicit HistoryRepository(std::filesystem::path folder,
                               const platform::runtime::WallClock &clock = platform::runtime::system_wall_clock(),
                               std::shared_ptr<EvidenceForgetter> forgetter = nullptr);

    const std::filesystem::path &folder() const { return folder_; }

    // False when the record's id was already appended (also after deletion).
    Result<bool> append(TranscriptionRecord record, bool counts);
    Result<HistoryPage> page(std::uint64_t offset, std::uint64_t limit, std::string_view query);
    Result<TranscriptionRecord> record(std::string_view id);
    // Deletes one record, or with none clears the whole history.
    Result<void> remove(const std::optional<std::string> &id);
    Result<StatisticsSnapshot> statistics();
    Result<TranscriptionRecord> correct(const HistoryCorrectionRequest &request, const RememberStep &remember);

private:
    Result<HistoryDocument> load();
    Result<HistoryDocument> load_document();
    Result<void> mark_migrated();
    Result<void> apply_deletion(HistoryDocument &document, const std::optional<std::string> &id);
    Result<void> save(const HistoryDocument &document);

    std::filesystem::path path(std::string_view name) const { return folder_ / name; }

    std::filesystem::path folder_;
    const platform::runtime::WallClock *clock_;
    std::shared_ptr<EvidenceForgetter> forgetter_;
};

// The local calendar day ("2025-03-04") of an RFC 3339 time, in the
// machine's time zone; none when the text does not parse or when that day
// falls outside the years 0000 to 9999, which the stored form cannot hold.
std::optional<std::string> local_day(std::string_view timestamp);

Result<void> validate_correction(const HistoryCorrectionRequest &request);

// Byte offset in `text` of the position `utf16_position` counted in UTF-16
// code units; none past the end or between the halves of a surrogate pair.
std::optional<std::size_t> utf16_byte_offset(std::string_view text, std::uint64_t utf16_position);

}  // namespace storage::history
