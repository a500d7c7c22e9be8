// One sync run of the signed-in account's dictionary: passes of staging,
// paged exchanges, reconciliation, merge and commit, bounded in pages and
// time, stopped by cancellation and by any change of the account session.
#include "commands/vocabulary_sync.h"

#include "auth/service.h"
#include "platform/log/log.h"
#include "platform/shell/shell.h"
#include "platform/util/crypto.h"
#include "platform/util/text.h"

#include <algorithm>
#include <unordered_set>

// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace commands::vocabulary_sync {

platform::runtime::RwLock<std::monostate> SYNC_LOCK;
std::atomic<std::uint64_t> CANCEL_VERSION{0};
std::atomic<std::uint64_t> SCHEDULE_VERSION{0};
AuthNamespace AUTH_NAMESPACE;

namespace {

std::atomic<const platform::runtime::MonotonicClock *> CLOCK{nullptr};

constexpr std::array<std::string_view, 3> CONFLICTING_MERGE = {
    "Dictionary capacity reached", "The preferred word no longer exists", "Application profile no longer exists"};

bool turns_into_conflicts(std::string_view failure) {
    return failure.starts_with("Conflicting correction") ||
           std::find(CONFLICTING_MERGE.begin(), CONFLICTING_MERGE.end(), failure) != CONFLICTING_MERGE.end();
}

}  // namespace

namespace detail {
const platform::runtime::MonotonicClock &clock() {
    const auto *clock = CLOCK.load();
    return clock ? *clock : platform::runtime::system_monotonic_clock();
}
}  // namespace detail

void testing::set_clock(const platform::runtime::MonotonicClock *clock) { CLOCK.store(clock); }

Result<void> select_current(const auth::AccountSession &session, const std::string &account_id) {
    auto repository = ::vocabulary::v2_repository_for_account(account_id);
    if (!repository) return std::unexpected(repository.error());
    return session.commit([&] { return ::vocabulary::select_vocabulary_account(account_id); });
}

void emit_changed(platform::shell::Shell *app) {
    std::string library = "local";
    if (auto selected = ::vocabulary::selected_vocabulary_account(); selected && *selected)
        library = ::vocabulary::account_folder_name(**selected);
    if (!app) return;
    (void)app->emit("vocabulary-changed", nlohmann::json{{"libraryChanged", true}, {"libraryId", library}});
    (void)app->emit("vocabulary-sync-changed", nullptr);
}

asio::awaitable<Result<auth::RequestSession>> account(std::shared_ptr<auth::SharedAuthService> service) {
    std::optional<Result<auth::RequestSession>> session;
    {
        auto read = co_await service->lock.async_read();
        auto resolving = service->service().account_session_for_request();
        session = co_await std::move(resolving);
    }
    if (!*session) co_return std::unexpected(std::string(SIGN_IN));
    co_return std::move(**session);
}

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::commands::vocabulary_sync";

// The key of an entity in the set-aside map: its id, or the digest of an
// id too long to keep.
std::string set_aside_key(const std::string &id) {
    return id.size() <= 128 ? id : "sha256:" + platform::util::sha256_hex(id);
}

// The working values of one run; its steps return a failure text or go on.
struct Run {
    platform::shell::Shell *app;
    std::string origin;
    std::uint64_t cancel_mark;
    std::string token;
    auth::AccountSession session;
    ::vocabulary::RepositoryRef repository;
    std::filesystem::path path;
    // What the file holds (or this process remembers it to hold).
    std::shared_ptr<const SyncState> written;
    // The run's own copy, made when it first changes something.
    std::optional<SyncState> work;
    platform::runtime::MonotonicTime start;
    platform::runtime::MonotonicTime last_write;
    // The library the run last staged from, and the entities its commits
    // touched since: right after staging nothing was left to stage against
    // it, so only those can be now.
    std::optional<LibraryView> staged;
    std::unordered_set<std::string> touched;
    // The pass's merge moved an entity of this device to a new id, to make
    // way for a cloud entity of another kind under its old one: it is sent
    // in a pass of its own.
    bool moved_aside = false;

    Result<void> check_session() const { return session.ensure_current(); }
    Result<void> check_cancel() const {
        if (CANCEL_VERSION.load() != cancel_mark) return std::unexpected(std::string(CANCELLED));
        return {};
    }
    Result<void> check_both() const {
        if (auto current = check_session(); !current) return current;
        return check_cancel();
    }
    bool out_of_time() const { return detail::clock().now() - start > RUN_TIME_LIMIT; }

    const SyncState &state() const { return work ? *work : *written; }
    SyncState &edit() {
        if (!work) {
            work.emplace(*written);
            work->last_synced_at = last_synced_at(path, *written);
        }
        return *work;
    }

    // Writes what the run changed since its last write. A failed write
    // leaves the file as it was: a later write of this run saves the whole
    // state, and the next run redoes what this one did not save. The count
    // of what is left to stage against the library the run staged from is
    // told before the write, so that a status asked meanwhile, or after,
    // counts from it only what changed in the library since.
    Result<void> write() {
        if (!work) return {};
        std::optional<std::size_t> unstaged;
        if (staged) {
            unstaged = 0;
            for (const auto &id : touched) *unstaged += needs_staging(id, *staged->desired);
        }
        auto shared = std::make_shared<const SyncState>(std::move(*work));
        work.reset();
        written = shared;
        last_write = detail::clock().now();
        if (unstaged) remember_unstaged_count(shared, staged->snapshot, *unstaged);
        return save_shared(path, std::move(shared));
    }

    // Every way out of a run after its first change keeps what it did.
    template <class T>
    Result<T> failed(std::string text) {
        (void)write();
        return std::unexpected(std::move(text));
    }

    // Whether any entity needs an operation staged: after the run staged
    // from this same library, only what its commits touched can.
    bool anything_to_stage(const LibraryView &view) {
        if (!staged || view.snapshot != staged->snapshot) {
            if (!work) return unstaged_count(written, view.snapshot) > 0;
            return unstaged_count(*work, *view.snapshot) > 0;
        }
        return std::ranges::any_of(touched, [&](const std::string &id) { return needs_staging(id, *view.desired); });
    }
    bool needs_staging(const std::string &id, const EntityMap &desired_entities) const {
        const SyncState &now = state();
        const auto local = desired_entities.find(id);
        const auto cloud = now.acknowledged.find(id);
        if (same_content(local == desired_entities.end() ? nullptr : &local->second,
                         cloud == now.acknowledged.end() ? nullptr : &cloud->second))
            return false;
        return !now.conflicts.contains(id) &&
               std::ranges::none_of(now.pending, [&](const SyncOperation &op) { return op.entity_id == id; });
    }

    // Checks the session, then makes the pass's outcome the run's state.
    Result<void> commit(const ReconcilePlan &plan, const std::vector<SyncOperation> &batch, const EntityMap &remote,
                        const std::vector<SetAside> &aside, const std::string &cursor) {
        if (auto current = check_session(); !current) return current;
        const SyncState &now = state();
        // Set aside already, as it is now: nothing to record again.
        const auto recorded = [&](const SetAside &entry) {
            const auto known = now.set_aside.find(set_aside_key(entry.entity.entity_id));
            if (known == now.set_aside.end() || known->second != entry.entity.revision) return false;
            if (!entry.waits) return true;
            const auto held = now.waiting.find(entry.entity.entity_id);
            return held != now.waiting.end() && held->second == entry.entity;
        };
        const bool unchanged = batch.empty() && plan.acknowledged.empty() && plan.conflicts.empty() &&
                               std::ranges::all_of(aside, recorded) && cursor == now.cursor &&
                               std::none_of(remote.begin(), remote.end(), [&](const auto &entry) {
                                   return now.set_aside.contains(set_aside_key(entry.first)) ||
                                          now.waiting.contains(entry.first);
                               });
        if (unchanged) return {};
        SyncState &next = edit();
        if (!batch.empty()) {
            std::unordered_set<std::string_view> sent;
            for (const auto &operation : batch) sent.insert(operation.op_id);
            std::erase_if(next.pending, [&](const SyncOperation &operation) { return sent.contains(operation.op_id); });
        }
        apply_plan(next, plan);
        for (const auto &[id, cloud] : remote) {
            next.set_aside.erase(set_aside_key(id));
            next.waiting.erase(id);
        }
        for (const auto &entry : aside) {
            const SyncEntity &cloud = entry.entity;
            const std::string key = set_aside_key(cloud.entity_id);
            const auto known = next.set_aside.find(key);
            if (known == next.set_aside.end() || known->second != cloud.revision) {
                platform::log::warn(TARGET,
                                    "Dictionary sync set aside a cloud entity this device cannot use ({}): kind {}, "
                                    "revision {}, id {}",
                                    entry.reason, platform::util::debug_quoted(cloud.kind.substr(0, 32)),
                                    cloud.revision, platform::util::debug_quoted(key));
                if (known != next.set_aside.end() || next.set_aside.size() < STATE_ENTRY_LIMIT)
                    next.set_aside.insert_or_assign(key, cloud.revision);
            }
            if (entry.waits && next.set_aside.contains(key)) {
                next.waiting.insert_or_assign(cloud.entity_id, cloud);
            } else {
                next.waiting.erase(cloud.entity_id);
            }
        }
        next.cursor = cursor;
        for (const auto &operation : batch) touched.insert(operation.entity_id);
        for (const auto &[id, cloud] : plan.acknowledged) touched.insert(id);
        for (const auto &entry : plan.conflicts) touched.insert(entry.entity_id);
        // Commits stay in memory for a bounded time only.
        if (detail::clock().now() - last_write >= CHECKPOINT_INTERVAL) (void)write();
        return {};
    }

    // The merge step of a pass: what the pages and results brought, merged
    // into the library and committed with the run cursor.
    Result<void> merge_and_commit(const std::vector<SyncOperation> &batch, const std::vector<OperationResult> &results,
                                  const EntityMap &remote, const std::vector<SetAside> &aside,
                                  const std::string &cursor) {
        for (int attempt = 1;; ++attempt) {
            if (auto checked = check_both(); !checked) return checked;
            auto fresh = library_view(repository);
            if (!fresh) return std::unexpected(fresh.error());
            const EntityMap &local = *fresh->desired;
            ReconcilePlan plan = plan_changes(state(), local, batch, results, remote);
            const std::vector<SyncEntity> merge = changing(plan.merge, *fresh);
            if (merge.empty()) return commit(plan, batch, remote, aside, cursor);
            auto merged = merge_entities(*repository, *fresh->snapshot, merge);
            if (merged) {
                moved_aside = std::ranges::any_of(merge, [&](const SyncEntity &cloud) {
                    const auto mine = local.find(cloud.entity_id);
                    return !cloud.deleted && mine != local.end() && mine->second.kind != cloud.kind;
                });
                if (auto checked = check_both(); !checked) return checked;
                return commit(plan, batch, remote, aside, cursor);
            }
            const std::string &failure = merged.error();
            if (failure.starts_with("VOCABULARY_REVISION_CONFLICT")) {
                if (attempt == MERGE_ATTEMPTS) return std::unexpected(std::string(MERGE_RETRIES));
                continue;
            }
            if (!turns_into_conflicts(failure)) return std::unexpected(failure);
            for (const auto &cloud : merge) {
                std::optional<SyncEntity> mine;
                if (auto found = local.find(cloud.entity_id); found != local.end()) mine = found->second;
                plan.conflicts.push_back(SyncConflict{cloud.entity_id, std::move(mine), cloud});
            }
            return commit(plan, batch, remote, aside, cursor);
        }
    }

    // The accepted entities that would change the library: a live entity the
    // library holds with the same content, or a deletion of what it does not
    // hold, changes nothing.
    static std::vector<SyncEntity> changing(const std::vector<SyncEntity> &accepted, const LibraryView &library) {
        std::vector<SyncEntity> out;
        std::optional<std::unordered_set<std::string_view>> held;
        for (const auto &cloud : accepted) {
            if (!cloud.deleted) {
                const auto local = library.desired->find(cloud.entity_id);
                if (local != library.desired->end() && same_content(local->second, cloud)) continue;
            } else {
                if (!held) {
                    held.emplace();
                    const auto &snapshot = *library.snapshot;
                    for (const auto &term : snapshot.terms) held->insert(term.id);
                    for (const auto &profile : snapshot.profiles) held->insert(profile.id);
                    for (const auto &rule : snapshot.rules) {
                        held->insert(rule.id);
                        if (rule.term_id) held->insert(*rule.term_id);
                    }
                }
                if (!held->contains(cloud.entity_id)) continue;
            }
            out.push_back(cloud);
        }
        return out;
    }

    // One pass; true when another should follow.
    asio::awaitable<Result<bool>> pass() {
        if (auto checked = check_both(); !checked) co_return std::unexpected(checked.error());
        auto view = library_view(repository);
        if (!view) co_return std::unexpected(view.error());
        // Staged operations are written with the run's state: a reply lost on
        // the way leaves them, opIds and all, in the file for the next run.
        if (anything_to_stage(*view)) stage_pending(edit(), *view->desired);
        staged = *view;
        touched.clear();
        moved_aside = false;

        const std::size_t count = std::min(state().pending.size(), OPERATIONS_PER_PASS);
        const std::vector<SyncOperation> batch(state().pending.begin(), state().pending.begin() + count);
        std::string cursor = state().cursor;
        std::vector<OperationResult> results;
        EntityMap remote;

        // A pass stopped by its page or time limit still commits the pages
        // it accepted, so the next run goes on from there instead of
        // starting over from the same cursor for ever.
        std::optional<std::string> stopped;
        std::size_t accepted = 0;
        for (std::size_t index = 0; index < PAGES_PER_PASS; ++index) {
            if (auto checked = check_both(); !checked) co_return std::unexpected(checked.error());
            if (out_of_time()) {
                stopped = std::string(TIME_LIMIT);
                break;
            }
            std::vector<SyncOperation> operations;
            if (index == 0) operations = batch;
            auto pending_page = request_page(origin, token, cursor, std::move(operations));
            auto page = co_await std::move(pending_page);
            if (!page) co_return std::unexpected(page.error());
            if (auto checked = check_both(); !checked) co_return std::unexpected(checked.error());
            const auto before = parse_cursor(cursor);
            const auto after = parse_cursor(page->cursor);
            if (!before || !after) co_return std::unexpected(std::string(PRIVATE_ERROR));
            if (*after < *before || (*after == *before && page->has_more))
                co_return std::unexpected(std::string(INVALID_CURSOR));
            cursor = page->cursor;
            if (index == 0) results = std::move(page->results);
            // A later page may still carry an older version of an entity
            // than an earlier one did: the newer revision stands.
            for (auto &change : page->changes) {
                const auto held = remote.find(change.entity_id);
                if (held == remote.end()) {
                    std::string id = change.entity_id;
                    remote.emplace(std::move(id), std::move(change));
                } else if (held->second.revision <= change.revision) {
                    held->second = std::move(change);
                }
            }
            ++accepted;
            if (!page->has_more) break;
            if (index + 1 == PAGES_PER_PASS) stopped = std::string(PAGE_LIMIT);
        }
        if (stopped && accepted == 0) co_return std::unexpected(*stopped);

        if (auto checked = check_results(batch, results, remote); !checked) co_return std::unexpected(checked.error());
        // What this device cannot take is passed over, not fought over every
        // minute: the rest of the pass still commits.
        std::vector<SetAside> aside;
        std::erase_if(remote, [&](const auto &entry) {
            auto reason = unusable(entry.second);
            if (!reason) return false;
            aside.push_back(SetAside{entry.second, std::move(*reason), false});
            return true;
        });
        // What waits for a set-aside word or profile tries again with every
        // pass; a newer cloud version of it stands instead.
        for (const auto &[id, held] : state().waiting) remote.emplace(id, held);
        std::unordered_set<std::string> aside_ids;
        for (const auto &[key, revision] : state().set_aside) aside_ids.insert(key);
        for (const auto &entry : aside) aside_ids.insert(entry.entity.entity_id);
        for (auto &entry : hold_back_dependants(remote, aside_ids, *view->snapshot)) aside.push_back(std::move(entry));
        if (auto committed = merge_and_commit(batch, results, remote, aside, cursor); !committed)
            co_return std::unexpected(committed.error());
        if (stopped) co_return std::unexpected(*stopped);
        co_return (!state().pending.empty() || moved_aside) && !out_of_time();
    }

    // Forgets what prunable_acknowledged names, copying the state only when
    // there is something to forget.
    void prune(const VocabularySnapshot &library) {
        const std::vector<std::string> gone = prunable_acknowledged(state(), library);
        if (gone.empty()) return;
        SyncState &next = edit();
        for (const auto &id : gone) {
            next.acknowledged.erase(id);
            touched.insert(id);
        }
    }
};

}  // namespace

asio::awaitable<Result<VocabularySyncStatus>> sync_account(platform::shell::Shell *app,
                                                          std::shared_ptr<auth::SharedAuthService> service,
                                                          std::string origin,
                                                          std::optional<std::string> expected_account) {
    auto held = co_await SYNC_LOCK.async_write();
    const std::uint64_t mark = CANCEL_VERSION.load();
    auto pending_request = account(service);
    auto request = co_await std::move(pending_request);
    if (!request) co_return std::unexpected(request.error());
    Run run{app, std::move(origin), mark, std::move(request->token), std::move(request->session), {}, {}, {}, {}, {}, {}, {}, {}, false};
    const std::string account_id = run.session.account_id;
    if (expected_account) {
        if (auto current = run.check_session(); !current) co_return std::unexpected(current.error());
        if (account_id != *expected_account) co_return std::unexpected(std::string(ACCOUNT_CHANGED));
    }
    auto repository = ::vocabulary::v2_repository_for_account(account_id);
    if (!repository) co_return std::unexpected(repository.error());
    run.repository = std::move(*repository);
    auto path = state_path(account_id);
    if (!path) co_return std::unexpected(path.error());
    run.path = std::move(*path);
    auto state = load_shared(run.path);
    if (!state) co_return std::unexpected(state.error());
    if (!(*state)->enabled) co_return std::unexpected(std::string(NOT_ENABLED));
    run.written = std::move(*state);
    run.start = run.last_write = detail::clock().now();

    for (;;) {
        auto pending_more = run.pass();
        auto more = co_await std::move(pending_more);
        if (!more) co_return run.failed<VocabularySyncStatus>(more.error());
        if (!*more) break;
    }

    auto library = library_snapshot(run.repository);
    if (!library) co_return run.failed<VocabularySyncStatus>(library.error());
    run.prune(**library);
    const bool changed = run.work.has_value();
    const std::string synced_at = ::vocabulary::v2::now();
    if (changed) {
        run.work->last_synced_at = synced_at;
        if (auto saved = run.write(); !saved) co_return std::unexpected(saved.error());
    } else if (auto saved = save_sync_time(run.path, synced_at); !saved) {
        co_return std::unexpected(saved.error());
    }
    if (auto selected = select_current(run.session, account_id); !selected)
        co_return std::unexpected(selected.error());
    emit_changed(app);
    auto final_library = library_snapshot(run.repository);
    if (!final_library) co_return std::unexpected(final_library.error());
    VocabularySyncStatus out = status(account_id, run.written, *final_library);
    out.last_synced_at = synced_at;
    // The next process's first status answers from this.
    summarize_status(run.path, run.written, library_digest(*final_library), out);
    co_return out;
}

}  // namespace commands::vocabulary_sync
