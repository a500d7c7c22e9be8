// Dictionary sync: the per-account sync state file, the exchange with the
// cloud's sync endpoint, the staging of local changes, the reconciliation of
// the cloud's answers, the sync run, the six page commands, and the automatic
// sync that follows edits and account changes.
//
// Locks: SYNC_LOCK serialises runs, the commands that change a state file
// and the automatic task's checks; it is always taken before the account
// service's read side, which is held only while one state or session is
// fetched. The status command takes SYNC_LOCK only to switch the active
// library, and only when it is free: it never waits for a run.
//
// Cost with a full library: the last state of each file this process read
// or wrote is kept in memory (checked against the file's identity on every
// load), and a library's desired entities are kept while its revision
// stands, so a status or a run with nothing to do reads nothing of size.
// A save appends what changed to the state's journal and rewrites the whole
// file only when the journal has grown past half of it, so a run writes in
// proportion to what it changed; one with nothing to record but its time
// appends that time. A run keeps its commits in memory and saves when it
// ends (success or failure) and every CHECKPOINT_INTERVAL between (the
// status shows the state as last saved meanwhile). A crash loses at most
// the commits since the last save, which the next run redoes: operations
// are sent again with the opIds the file holds, and a cloud version equal
// to the library's is no conflict.
#pragma once

#include "auth/account_session.h"
#include "contracts/account.h"
#include "contracts/vocabulary_sync.h"
#include "platform/json/record.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/sync.h"
#include "platform/shell/invocation.h"
#include "vocabulary/mod.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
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
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace platform::shell {
class Shell;
}

namespace commands::vocabulary_sync {

using quillory_contracts::SyncConflict;
using quillory_contracts::SyncEntity;
using quillory_contracts::VocabularySnapshot;
using quillory_contracts::VocabularySyncEnablePreview;
using quillory_contracts::VocabularySyncStatus;

template <class T>
using Result = std::expected<T, std::string>;

// ---- texts -----------------------------------------------------------------

inline constexpr std::string_view PRIVATE_ERROR =
    "Dictionary sync could not complete. Your local changes are preserved.";
inline constexpr std::string_view INVALID_ACCOUNT = "Invalid dictionary account";
inline constexpr std::string_view STORAGE_UNAVAILABLE = "Dictionary storage unavailable";
inline constexpr std::string_view NEEDS_RECOVERY = "Dictionary sync state needs recovery; original file preserved";
inline constexpr std::string_view CAPACITY_REACHED = "Dictionary sync state capacity reached";
inline constexpr std::string_view INVALID_ORIGIN = "Invalid configured API origin";
inline constexpr std::string_view HTTPS_REQUIRED = "Dictionary synchronization requires HTTPS";
inline constexpr std::string_view SIGN_IN_AGAIN = "Sign in again to synchronize your dictionary";
inline constexpr std::string_view TOO_LARGE = "Dictionary response exceeded the size limit";
inline constexpr std::string_view INVALID_RESPONSE = "Invalid dictionary synchronization response";
inline constexpr std::string_view SIGN_IN = "Sign in to synchronize your dictionary";
inline constexpr std::string_view ACCOUNT_CHANGED =
    "Dictionary account changed. Review the current account before continuing.";
inline constexpr std::string_view NOT_ENABLED = "Enable dictionary sync before synchronizing";
inline constexpr std::string_view CANCELLED = "Dictionary synchronization was cancelled";
inline constexpr std::string_view TIME_LIMIT = "Dictionary sync paused after its time limit. Retry to continue safely.";
inline constexpr std::string_view INVALID_CURSOR = "Invalid dictionary change cursor";
inline constexpr std::string_view PAGE_LIMIT = "Dictionary change page limit reached; retry safely";
inline constexpr std::string_view MERGE_RETRIES =
    "Dictionary changed during sync. Retry to merge the latest edits.";
inline constexpr std::string_view OMITTED_OPERATION = "Dictionary sync response omitted an operation";
inline constexpr std::string_view INVALID_OPERATION = "Invalid dictionary operation response";
inline constexpr std::string_view INCOMPLETE_RESULT = "Dictionary operation result is incomplete";
inline constexpr std::string_view DIFFERENT_ENTITY = "Dictionary operation returned a different entity";
inline constexpr std::string_view INVALID_IDENTIFIER = "Invalid synchronized dictionary identifier";
inline constexpr std::string_view INVALID_DATA = "Invalid synchronized dictionary data";
inline constexpr std::string_view UNSUPPORTED_ENTITY = "Unsupported synchronized dictionary entity";
inline constexpr std::string_view DASHBOARD_ONLY = "Open Dictionary in the dashboard to manage sync";
inline constexpr std::string_view CHOOSE_VERSION = "Choose the local or cloud version";
inline constexpr std::string_view CONFLICT_GONE = "Dictionary conflict no longer exists";
inline constexpr std::string_view CONFLICT_CHANGED = "Dictionary conflict changed. Review the latest cloud version.";

// ---- limits ----------------------------------------------------------------

inline constexpr std::uint64_t STATE_FILE_LIMIT = 67'108'864;
// Entries in each of "acknowledged", "pending" and "conflicts", on reading
// and on writing alike: a whole library at capacity (its live entities and
// its trash) fits, so a full library keeps syncing and whatever is saved
// reads back.
inline constexpr std::size_t STATE_ENTRY_LIMIT =
    ::vocabulary::v2::MAX_TERMS + ::vocabulary::v2::MAX_RULES + ::vocabulary::v2::MAX_PROFILES +
    ::vocabulary::v2::MAX_TRASH;
inline constexpr std::size_t OPERATIONS_PER_PASS = 100;
inline constexpr std::uint64_t CHANGES_LIMIT = 200;
inline constexpr std::size_t PAGES_PER_PASS = 128;
inline constexpr std::size_t RESPONSE_LIMIT = 2'097'152;
inline constexpr int MERGE_ATTEMPTS = 3;
inline constexpr std::chrono::seconds RUN_TIME_LIMIT{180};
inline constexpr std::chrono::nanoseconds REQUEST_WAIT = std::chrono::seconds(1) + std::chrono::milliseconds(200);
inline constexpr std::chrono::seconds PERIOD{60};
// Longest a run keeps commits only in memory.
inline constexpr std::chrono::seconds CHECKPOINT_INTERVAL{30};

// ---- records ---------------------------------------------------------------

// One staged change of one entity; it keeps its opId until answered.
struct SyncOperation {
    std::string op_id;
    std::string entity_id;
    std::string kind;
    std::uint32_t expected_revision = 0;
    bool deleted = false;
    nlohmann::ordered_json data;
    bool operator==(const SyncOperation &) const = default;
};

inline auto json_schema(platform::json::Tag<SyncOperation>) {
    using namespace platform::json;
    return strict_record<SyncOperation>("SyncOperation",
        field("opId", &SyncOperation::op_id),
        field("entityId", &SyncOperation::entity_id),
        field("kind", &SyncOperation::kind),
        field("expectedRevision", &SyncOperation::expected_revision),
        field("deleted", &SyncOperation::deleted),
        field("data", &SyncOperation::data));
}

// Entity id -> entity, in byte order of the ids.
using EntityMap = std::map<std::string, SyncEntity>;
using ConflictMap = std::map<std::string, SyncConflict>;

struct SyncState {
    std::uint32_t version = 1;
    bool enabled = false;
    bool library_initialized = false;
    std::string cursor = "0";
    EntityMap acknowledged;
    std::vector<SyncOperation> pending;
    ConflictMap conflicts;
    std::optional<std::string> last_synced_at;
    // Cloud entities set aside as unusable here (entity id, or "sha256:"
    // and the digest of a longer id) -> the revision last set aside. Kept
    // in the file under "setAside", after the members every version reads.
    std::map<std::string, std::uint32_t> set_aside;
    // Usable cloud entities set aside with what they depend on (a rule's
    // word, a word's or rule's profile): entity id -> the entity, brought
    // into the library once what it needs is there. Each is also counted in
    // `set_aside`. Kept in the file under "waiting", after "setAside".
    EntityMap waiting;
    bool operator==(const SyncState &) const = default;
};

struct OperationResult {
    std::string op_id;
    std::string status;
    std::optional<SyncEntity> entity;
    bool operator==(const OperationResult &) const = default;
};

inline auto json_schema(platform::json::Tag<OperationResult>) {
    using namespace platform::json;
    return strict_record<OperationResult>("OperationResult",
        field("opId", &OperationResult::op_id),
        field("status", &OperationResult::status),
        nullable("entity", &OperationResult::entity));
}

struct SyncPage {
    std::vector<OperationResult> results;
    std::vector<SyncEntity> changes;
    std::string cursor;
    bool has_more = false;
    bool operator==(const SyncPage &) const = default;
};

inline auto json_schema(platform::json::Tag<SyncPage>) {
    using namespace platform::json;
    return strict_record<SyncPage>("SyncPage",
        field("results", &SyncPage::results),
        field("changes", &SyncPage::changes),
        field("cursor", &SyncPage::cursor),
        field("hasMore", &SyncPage::has_more));
}

struct SyncResponse {
    bool success = false;
    SyncPage data;
};

inline auto json_schema(platform::json::Tag<SyncResponse>) {
    using namespace platform::json;
    return strict_record<SyncResponse>("SyncResponse",
        field("success", &SyncResponse::success),
        field("data", &SyncResponse::data));
}

// ---- process-wide values ---------------------------------------------------

// An asynchronous mutex: its write side is the only side taken.
extern platform::runtime::RwLock<std::monostate> SYNC_LOCK;
// Raised to stop running syncs at their next check.
extern std::atomic<std::uint64_t> CANCEL_VERSION;
// Numbers automatic sync requests; only the newest goes on.
extern std::atomic<std::uint64_t> SCHEDULE_VERSION;

// The signed-in namespace (session generation, user id) last seen.
struct AuthNamespace {
    std::mutex mutex;
    std::optional<std::pair<std::uint64_t, std::string>> current;
};
extern AuthNamespace AUTH_NAMESPACE;

// ---- state file ------------------------------------------------------------

template <class Failure>
std::string private_error(const Failure &) {
    return std::string(PRIVATE_ERROR);
}

Result<std::filesystem::path> state_path(const std::string &account_id);
Result<SyncState> load_state(const std::filesystem::path &path);
Result<void> save_state(const std::filesystem::path &path, const SyncState &state);
// The same without copies: what load gives is shared with every reader and
// never changes; save keeps the given state as the one the file holds.
Result<std::shared_ptr<const SyncState>> load_shared(const std::filesystem::path &path);
Result<void> save_shared(const std::filesystem::path &path, std::shared_ptr<const SyncState> state);
// Forgets what `path` was remembered to hold: loads read the files again.
void forget_state(const std::filesystem::path &path);
// Records the time of a run that had nothing else to record, with a small
// write (the state is not copied): load_state gives it as the state's
// lastSyncedAt; for a shared state, ask last_synced_at.
Result<void> save_sync_time(const std::filesystem::path &path, std::string time);
std::optional<std::string> last_synced_at(const std::filesystem::path &path, const SyncState &state);
// The journal of the changes since the state file was last written whole,
// beside it ("sync-state.journal").
std::filesystem::path journal_path(const std::filesystem::path &path);
// Whether this process holds what the state files at `path` hold (or is
// writing them): a load then reads nothing from disk.
bool state_in_memory(const std::filesystem::path &path);
// The status last counted is kept in "sync-state.summary" beside the state
// file, with what it was counted against: the identity of the state files
// (the journal id their base names, the journal's length) and the digest of
// the library. A process that has not read a full state yet answers its
// first status from it while both still match, instead of reading the whole
// state; anything else (no summary, a damaged one, a state or a library
// changed since, by any version) does not match, and the status is counted.
// It is a cache, written without a flush: losing it costs only time.
// A library changed since is counted from the fingerprints of the state
// the summary names (kept beside it, "sync-state.fingerprints"), each
// record compared with its cloud version's, without reading the state.
// The summarized status for the files at `path` as they are now and
// `library`, or none.
std::optional<VocabularySyncStatus> summarized_status(const std::filesystem::path &path,
                                                      const std::shared_ptr<const VocabularySnapshot> &library);
// Keeps `status`, counted from `state` and a library of `library_digest`,
// as the summary when `state` is what the files at `path` hold (not one
// being written) and it differs from the summary kept.
void summarize_status(const std::filesystem::path &path, const std::shared_ptr<const SyncState> &state,
                      std::string_view library_digest, const VocabularySyncStatus &status);
// Moves a state file that cannot be loaded out of the way, beside it as
// "sync-state.damaged-<UTC time>.json", so sync can start afresh; the
// damaged file is kept for recovery.
Result<void> set_damaged_state_aside(const std::filesystem::path &path);
// The compact text of the file (naming the journal that follows it, when
// given), and the record read from such a text.
Result<std::string> state_text(const SyncState &state);
Result<std::string> state_text(const SyncState &state, const std::optional<std::string> &journal);
Result<SyncState> parse_state(std::string_view text);

// ---- wire ------------------------------------------------------------------

Result<std::string> sync_url(std::string_view origin);
// The request body: members of every object in byte order of their names.
std::string request_body(std::string_view cursor, const std::vector<SyncOperation> &operations);
// Reads a reply body; failure is the private text.
Result<SyncPage> parse_response(std::string_view body, std::size_t operations_sent);
// An unsigned decimal cursor, with an optional leading "+".
std::optional<std::uint64_t> parse_cursor(std::string_view text);
asio::awaitable<Result<SyncPage>> request_page(std::string origin, std::string token, std::string cursor,
                                               std::vector<SyncOperation> operations);

// ---- staging ---------------------------------------------------------------

SyncEntity entity(std::string entity_id, std::string kind, nlohmann::ordered_json data);
// The order operations are sent in: profiles, then words, then the rest
// (a rule may name a word, both may name a profile).
int kind_order(std::string_view kind);
EntityMap desired(const VocabularySnapshot &snapshot);

// One library as the sync compares it: a snapshot and its desired entities,
// shared by every reader while the library's revision stands.
struct LibraryView {
    std::shared_ptr<const VocabularySnapshot> snapshot;
    std::shared_ptr<const EntityMap> desired;
};
Result<LibraryView> library_view(const ::vocabulary::RepositoryRef &repository);
// The snapshot alone (the library's own shared one), without building the
// desired entities (the status counts from what changed).
Result<std::shared_ptr<const VocabularySnapshot>> library_snapshot(const ::vocabulary::RepositoryRef &repository);
// The view of a shared snapshot: its desired entities are built once.
LibraryView library_view_of(const ::vocabulary::RepositoryRef &repository,
                            std::shared_ptr<const VocabularySnapshot> snapshot);
// A digest of what the desired entities of a snapshot are made of (every
// term, rule and profile with the members their entities carry): equal
// digests, equal desired entities.
std::string library_digest(const VocabularySnapshot &snapshot);
// The same for a shared snapshot, made once while it is asked about.
std::string library_digest(const std::shared_ptr<const VocabularySnapshot> &snapshot);
bool same_content(const std::optional<SyncEntity> &a, const std::optional<SyncEntity> &b);
// The same without copies; null is a missing entity.
bool same_content(const SyncEntity *a, const SyncEntity *b);
bool same_json(const nlohmann::ordered_json &a, const nlohmann::ordered_json &b);
void stage_pending(SyncState &state, const EntityMap &desired_entities);
// How many operations stage_pending would add, without changing the state.
std::size_t unstaged_count(const SyncState &state, const EntityMap &desired_entities);
// The same for a snapshot, each record compared with the cloud's version in
// place, without building the desired entities.
std::size_t unstaged_count(const SyncState &state, const VocabularySnapshot &snapshot);
// The same for shared values. The counts of the last states are kept with
// the snapshot each was made for; the next call counts from the one for the
// same state (else the newest) over the entities that changed since in
// either, so an edit or a commit costs what it changed, and without one
// compares every record. Whoever knows the count of a pair may tell it.
std::size_t unstaged_count(const std::shared_ptr<const SyncState> &state,
                           const std::shared_ptr<const VocabularySnapshot> &snapshot);
void remember_unstaged_count(const std::shared_ptr<const SyncState> &state,
                             const std::shared_ptr<const VocabularySnapshot> &snapshot, std::size_t count);
// For each entity a state knows (acknowledged, pending or in conflict), by
// id in byte order, what counting what is left to stage needs of it:
// PENDING_MARK while an operation is pending for it or it is in conflict
// (it is never staged then), DELETED_MARK when the cloud deleted it,
// UNMATCHED_MARK when the cloud's version is no record a library could
// hold, else FINGERPRINT_DIGITS hexadecimal digits of a digest of the
// cloud's version, equal to a record's exactly when same_content holds for
// the record's entity and it. About an eighth of the state's size, so a new
// process counts from them without reading the state.
using Fingerprints = std::map<std::string, std::string>;
inline constexpr std::string_view PENDING_MARK = "pending";
inline constexpr std::string_view DELETED_MARK = "deleted";
inline constexpr std::string_view UNMATCHED_MARK = "other";
inline constexpr std::size_t FINGERPRINT_DIGITS = 16;
Fingerprints cloud_fingerprints(const SyncState &state);
// The same for shared states: from the last state asked about over what
// changed since, as the counts are.
std::shared_ptr<const Fingerprints> cloud_fingerprints(const std::shared_ptr<const SyncState> &state);
// Fingerprints as views, by id in byte order, into what `storage` keeps
// (the text of their file, say): twenty thousand of them read without
// twenty thousand nodes and texts.
struct FingerprintView {
    std::shared_ptr<const void> storage;
    std::vector<std::pair<std::string_view, std::string_view>> entries;
};
// unstaged_count(state, snapshot) from the fingerprints of the state.
std::size_t unstaged_count(const Fingerprints &cloud, const VocabularySnapshot &snapshot);
std::size_t unstaged_count(const FingerprintView &cloud, const VocabularySnapshot &snapshot);
// library_digest(snapshot), and when it is not `digest`, the count from the
// fingerprints `cloud` gives (none when it gives none), both from one
// reading of every record: a new process finds a library changed since the
// summary and counts it at the cost of finding it changed.
struct LibraryCount {
    std::string digest;
    std::optional<std::size_t> unstaged;
};
LibraryCount digest_or_count(const std::shared_ptr<const VocabularySnapshot> &snapshot, std::string_view digest,
                             const std::function<std::shared_ptr<const FingerprintView>()> &cloud);
// The acknowledged entities a run forgets: deleted in the cloud and gone
// from the library (neither live nor in its trash), neither pending nor in
// conflict. They stage and reconcile exactly as entities never seen, and
// keeping them would grow the file without bound.
std::vector<std::string> prunable_acknowledged(const SyncState &state, const VocabularySnapshot &snapshot);

// ---- reconciliation --------------------------------------------------------

Result<void> reconcile_results(SyncState &next, const std::vector<SyncOperation> &batch,
                               const std::vector<OperationResult> &results, EntityMap &remote);
std::vector<SyncEntity> reconcile_changes(const SyncState &state, SyncState &candidate,
                                          const EntityMap &desired_entities, const std::vector<SyncOperation> &batch,
                                          const std::vector<OperationResult> &results, const EntityMap &remote);

// The parts of the two above that a run uses, so that it changes its state
// only when a pass commits. check_results is reconcile_results without
// taking the answered operations off the pending list.
Result<void> check_results(const std::vector<SyncOperation> &batch, const std::vector<OperationResult> &results,
                           EntityMap &remote);
// What reconciling the cloud's entities decides for one pass.
struct ReconcilePlan {
    std::vector<SyncEntity> merge;  // into the library, in entity-id order
    // Entity id -> the cloud version to remember, or none to forget it.
    std::vector<std::pair<std::string, std::optional<SyncEntity>>> acknowledged;
    std::vector<SyncConflict> conflicts;  // added or refreshed
};
ReconcilePlan plan_changes(const SyncState &state, const EntityMap &desired_entities,
                           const std::vector<SyncOperation> &batch, const std::vector<OperationResult> &results,
                           const EntityMap &remote);
void apply_plan(SyncState &state, const ReconcilePlan &plan);
// Why a cloud entity cannot enter this device's library (an id that is no
// UUID, an unknown kind, data that is not a valid record of its kind, a
// field the dictionary refuses); none when it can. A deletion needs only a
// readable id.
std::optional<std::string> unusable(const SyncEntity &entity);
// A cloud entity set aside in a pass: unusable here, or usable but
// waiting for something it depends on that was set aside.
struct SetAside {
    SyncEntity entity;
    std::string reason;
    bool waits = false;  // kept whole in the state's `waiting`
};
inline constexpr std::string_view DEPENDS_ON_SET_ASIDE = "it depends on an entity set aside";
// Moves out of `remote` every live entity that needs a word or profile
// which is set aside (`set_aside_ids`, or held back here in turn) and that
// neither the library keeps nor the pass brings: merged, it would fail the
// whole pass. What remains can be merged as far as these dependencies go.
std::vector<SetAside> hold_back_dependants(EntityMap &remote, const std::unordered_set<std::string> &set_aside_ids,
                                          const VocabularySnapshot &library);
// The library's snapshot after the merge.
Result<VocabularySnapshot> merge_entities(::vocabulary::VocabularyV2Repository &repository,
                                          const VocabularySnapshot &snapshot,
                                          const std::vector<SyncEntity> &entities);

// ---- status, library switch, events ----------------------------------------

VocabularySyncStatus status(const std::optional<std::string> &account_id, const SyncState &state,
                            const std::optional<VocabularySnapshot> &snapshot);
// The same for shared values, counting what is not staged yet with
// unstaged_count.
VocabularySyncStatus status(const std::optional<std::string> &account_id,
                            const std::shared_ptr<const SyncState> &state,
                            const std::shared_ptr<const VocabularySnapshot> &snapshot);
Result<void> select_current(const auth::AccountSession &session, const std::string &account_id);
// Null `app` emits nothing (a process without windows).
void emit_changed(platform::shell::Shell *app);

// ---- the run ---------------------------------------------------------------

asio::awaitable<Result<auth::RequestSession>> account(std::shared_ptr<auth::SharedAuthService> service);
asio::awaitable<Result<VocabularySyncStatus>> sync_account(platform::shell::Shell *app,
                                                          std::shared_ptr<auth::SharedAuthService> service,
                                                          std::string origin,
                                                          std::optional<std::string> expected_account);

// ---- commands --------------------------------------------------------------

using platform::shell::CommandResult;
using platform::shell::Invocation;

CommandResult vocabulary_sync_status(Invocation &call);
CommandResult vocabulary_sync_enable_preview(Invocation &call);
CommandResult vocabulary_sync_enable(Invocation &call);
CommandResult vocabulary_sync_now(Invocation &call);
CommandResult vocabulary_sync_disable(Invocation &call);
CommandResult vocabulary_sync_resolve(Invocation &call);

// ---- automatic sync --------------------------------------------------------

void install_auto_sync(platform::shell::Shell &app);
void schedule_auto_sync(platform::shell::Shell *app);
// True when the snapshot's namespace differs from the remembered one: syncs
// are cancelled and the local library made active. Never fails.
bool auth_changed(const quillory_contracts::AuthSnapshot &snapshot);

namespace detail {
// The clock set for tests, else the system's.
const platform::runtime::MonotonicClock &clock();
}  // namespace detail

namespace testing {
// The monotonic clock of the run's time limit and of the automatic sync's
// waits; null restores the system's.
void set_clock(const platform::runtime::MonotonicClock *clock);
// Called each time the automatic task is about to start a run.
void set_auto_run_hook(std::function<void()> hook);
// Waits until the work a status left to the blocking pool (keeping its
// summary, reading the state it answered without) is done.
void wait_for_status_work();
}  // namespace testing

}  // namespace commands::vocabulary_sync
