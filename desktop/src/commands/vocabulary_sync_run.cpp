// One sync run of the signed-in account's dictionary: passes of staging,
// paged exchanges, reconciliation, merge and commit, bounded in pages and
// time, stopped by cancellation and by any change of the account session.
#include "commands/vocabulary_sync.h"

#include "auth/service.h"
#include "platform/shell/shell.h"

#include <algorithm>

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

// The working values of one run; its steps return a failure text or go on.
struct Run {
    platform::shell::Shell *app;
    std::string origin;
    std::uint64_t cancel_mark;
    std::string token;
    auth::AccountSession session;
    ::vocabulary::RepositoryRef repository;
    std::filesystem::path path;
    SyncState state;
    platform::runtime::MonotonicTime start;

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

    // Checks the session, then saves `candidate` as the committed state.
    Result<void> commit(SyncState candidate, const VocabularySnapshot &library) {
        if (auto current = check_session(); !current) return current;
        prune_acknowledged(candidate, library);
        if (auto saved = save_state(path, candidate); !saved) return saved;
        state = std::move(candidate);
        return {};
    }

    // The merge step of a pass: what the pages and results brought, merged
    // into the library and committed with the run cursor.
    Result<void> merge_and_commit(const SyncState &next, const std::vector<SyncOperation> &batch,
                                  const std::vector<OperationResult> &results, const EntityMap &remote,
                                  const std::string &cursor) {
        for (int attempt = 1;; ++attempt) {
            if (auto checked = check_both(); !checked) return checked;
            auto fresh = repository->snapshot();
            if (!fresh) return std::unexpected(fresh.error());
            const EntityMap local = desired(*fresh);
            SyncState candidate = next;
            auto merge = reconcile_changes(state, candidate, local, batch, results, remote);
            candidate.cursor = cursor;
            if (merge.empty()) return commit(std::move(candidate), *fresh);
            auto merged = merge_entities(*repository, *fresh, merge);
            if (merged) {
                if (auto checked = check_both(); !checked) return checked;
                return commit(std::move(candidate), *merged);
            }
            const std::string &failure = merged.error();
            if (failure.starts_with("VOCABULARY_REVISION_CONFLICT")) {
                if (attempt == MERGE_ATTEMPTS) return std::unexpected(std::string(MERGE_RETRIES));
                continue;
            }
            if (!turns_into_conflicts(failure)) return std::unexpected(failure);
            for (const auto &entity : merge) {
                std::optional<SyncEntity> mine;
                if (auto found = local.find(entity.entity_id); found != local.end()) mine = found->second;
                candidate.conflicts.insert_or_assign(entity.entity_id,
                                                     SyncConflict{entity.entity_id, std::move(mine), entity});
            }
            return commit(std::move(candidate), *fresh);
        }
    }

    // One pass; true when another should follow.
    asio::awaitable<Result<bool>> pass() {
        if (auto checked = check_both(); !checked) co_return std::unexpected(checked.error());
        auto snapshot = repository->snapshot();
        if (!snapshot) co_return std::unexpected(snapshot.error());
        stage_pending(state, desired(*snapshot));
        if (auto saved = save_state(path, state); !saved) co_return std::unexpected(saved.error());

        const std::size_t count = std::min(state.pending.size(), OPERATIONS_PER_PASS);
        const std::vector<SyncOperation> batch(state.pending.begin(), state.pending.begin() + count);
        SyncState next = state;
        std::string cursor = state.cursor;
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
            for (auto &change : page->changes) {
                std::string id = change.entity_id;
                remote.insert_or_assign(std::move(id), std::move(change));
            }
            ++accepted;
            if (!page->has_more) break;
            if (index + 1 == PAGES_PER_PASS) stopped = std::string(PAGE_LIMIT);
        }
        if (stopped && accepted == 0) co_return std::unexpected(*stopped);

        if (auto reconciled = reconcile_results(next, batch, results, remote); !reconciled)
            co_return std::unexpected(reconciled.error());
        if (auto committed = merge_and_commit(next, batch, results, remote, cursor); !committed)
            co_return std::unexpected(committed.error());
        if (stopped) co_return std::unexpected(*stopped);
        co_return !state.pending.empty() && !out_of_time();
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
    Run run{app, std::move(origin), mark, std::move(request->token), std::move(request->session), {}, {}, {}, {}};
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
    auto state = load_state(run.path);
    if (!state) co_return std::unexpected(state.error());
    if (!state->enabled) co_return std::unexpected(std::string(NOT_ENABLED));
    run.state = std::move(*state);
    run.start = detail::clock().now();

    for (;;) {
        auto pending_more = run.pass();
        auto more = co_await std::move(pending_more);
        if (!more) co_return std::unexpected(more.error());
        if (!*more) break;
    }

    run.state.last_synced_at = ::vocabulary::v2::now();
    if (auto saved = save_state(run.path, run.state); !saved) co_return std::unexpected(saved.error());
    if (auto selected = select_current(run.session, account_id); !selected)
        co_return std::unexpected(selected.error());
    emit_changed(app);
    auto final_snapshot = run.repository->snapshot();
    if (!final_snapshot) co_return std::unexpected(final_snapshot.error());
    co_return status(account_id, run.state, *final_snapshot);
}

}  // namespace commands::vocabulary_sync
