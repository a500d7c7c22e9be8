// The six sync commands of the dashboard, the automatic sync after edits,
// account changes and every minute, and the reaction to account changes.
#include "commands/vocabulary_sync.h"

#include "auth/service.h"
#include "main/managed_state.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/hand_over.h"
#include "platform/shell/shell.h"
#include "platform/util/uuid.h"

#include <condition_variable>

// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace commands::vocabulary_sync {
namespace {

using platform::shell::Json;
using quillory_contracts::VocabularyMutation;
using quillory_contracts::VocabularyMutationRequest;

// Guards the hook and stays held while the hook runs, so a hook that calls set_auto_run_hook would
// deadlock on this non-recursive mutex.
std::mutex AUTO_RUN_HOOK_MUTEX;
std::function<void()> AUTO_RUN_HOOK;

template <class T>
Json reply(const T &value) {
    return platform::json::to_page_value(value);
}

// Copies the text into an owned string; the bare std::unexpected converts to whichever Result type
// the caller returns.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Tells windows apart by label alone. Each command calls it first, before it reads arguments or
// looks up any state.
Result<void> ensure_dashboard_window(const Invocation &call) {
    if (call.window_label != "dashboard") return fail(DASHBOARD_ONLY);
    return {};
}

// The page sends the account id it acted on, so a click made under one account cannot act on the
// next one. A session that is no longer current is reported before an id that does not match.
Result<void> ensure_expected_account(const auth::AccountSession &session, const std::string &expected) {
    if (auto current = session.ensure_current(); !current) return current;
    if (session.account_id != expected) return fail(ACCOUNT_CHANGED);
    return {};
}

// The read lock lasts only until the state is copied out. The answer can be outdated as soon as
// the caller has it, which is why commands check the session again later.
asio::awaitable<auth::AuthState> read_state(std::shared_ptr<auth::SharedAuthService> service) {
    auto read = co_await service->lock.async_read();
    co_return service->service().get_state();
}

// Like read_state, it gives up the lock on return. Callers use ensure_current on the session
// before steps that must not happen for an account that has since changed.
asio::awaitable<Result<auth::AccountSession>> local_session(std::shared_ptr<auth::SharedAuthService> service) {
    auto read = co_await service->lock.async_read();
    co_return service->service().account_session_for_local_operation();
}

// The account's library, state path and state.
struct AccountFiles {
    ::vocabulary::RepositoryRef repository;
    std::filesystem::path path;
    // A private copy that commands change in place; nothing of it lasts until save_state writes it
    // to path.
    SyncState state;
};

// A state file that cannot be loaded is set aside when the user turns sync
// on or off, so neither stays impossible: the next state starts afresh (the
// library was prepared for sync when that file was first written).
Result<SyncState> load_or_start_afresh(const std::filesystem::path &path) {
    auto state = load_state(path);
    if (state) return state;
    // When the file cannot be moved aside the error is returned, so a fresh state is not written
    // over it.
    if (auto aside = set_damaged_state_aside(path); !aside) return std::unexpected(aside.error());
    SyncState fresh;
    fresh.library_initialized = true;
    return fresh;
}

// How open_account treats a state that fails to load: resolve_command refuses, since it needs the
// recorded conflicts, while enable_command can begin with an empty state.
enum class Damaged { refuse, start_afresh };

// Opens the parts in order and stops at the first failure, so the caller gets either all three or
// one error text.
Result<AccountFiles> open_account(const std::string &account_id, Damaged damaged = Damaged::refuse) {
    auto repository = ::vocabulary::v2_repository_for_account(account_id);
    if (!repository) return std::unexpected(repository.error());
    auto path = state_path(account_id);
    if (!path) return std::unexpected(path.error());
    auto state = damaged == Damaged::refuse ? load_state(*path) : load_or_start_afresh(*path);
    if (!state) return std::unexpected(state.error());
    return AccountFiles{std::move(*repository), std::move(*path), std::move(*state)};
}

// Unwraps two layers: the outer error comes from running the task, the inner one from the command
// itself. Both reach the page as the same kind of failure.
CommandResult finish(Result<Result<Json>> outcome) {
    if (!outcome) return platform::shell::failure(std::move(outcome.error()));
    if (!*outcome) return platform::shell::failure(std::move(outcome->error()));
    return std::move(**outcome);
}

// Runs a command's coroutine on the runtime; a run may wait minutes for the
// cloud, and the command's task thread does not wait with it.
template <class Body>
CommandResult run_command(const Invocation &call, Body body) {
    // body() is called right here and merely creates the coroutine, whose by-value parameters are
    // copied into its frame. That is why the callers' lambdas may capture locals by reference; a
    // lambda that was itself a coroutine would outlive them.
    return platform::shell::await_task(call, platform::runtime::process_runtime(), body(), &finish);
}

// The shell reports a missing state as JSON; its text is taken out so that callers can treat it
// like their other string errors.
Result<std::shared_ptr<auth::SharedAuthService>> auth_service(const Invocation &call) {
    auto service = platform::shell::state<auth::SharedAuthService>(call, "auth_service");
    if (!service) return std::unexpected(service.error().get<std::string>());
    return *service;
}

// The status's work left to the blocking pool, so that a test can wait
// until it is done instead of racing it.
std::mutex BACKGROUND_MUTEX;
std::condition_variable BACKGROUND_DONE;
std::size_t BACKGROUND_TASKS = 0;  // under BACKGROUND_MUTEX

// Counts the work before it is spawned, so a waiter that comes straight afterwards cannot see zero
// while the task is still queued.
template <class Work>
void in_background(Work work) {
    {
        std::lock_guard lock(BACKGROUND_MUTEX);
        ++BACKGROUND_TASKS;
    }
    (void)platform::runtime::spawn_blocking(platform::runtime::process_runtime(), [work = std::move(work)]() mutable {
        // Runs without the mutex, so work may itself call in_background. The count drops only
        // after the work is done, and waiters are woken only at zero.
        work();
        std::lock_guard lock(BACKGROUND_MUTEX);
        if (--BACKGROUND_TASKS == 0) BACKGROUND_DONE.notify_all();
    });
}

// Set while a state is read in the background after a status answered
// from its summary.
std::atomic<bool> WARMING_UP{false};

// Reads the state and counts it on the blocking pool, so that the status
// after the next edit counts from memory instead of reading a whole state
// in the page's time.
void warm_up(std::filesystem::path path, ::vocabulary::RepositoryRef repository) {
    // One warm-up at a time for the whole process: a call made while another runs is dropped, even
    // for a different path. The next status answered from a summary asks again.
    if (WARMING_UP.exchange(true)) return;
    in_background([path = std::move(path), repository = std::move(repository)] {
        // Both results are thrown away; the calls are made for what they leave in memory. A
        // failure is ignored here, because a status that needs the state reads it again and
        // reports the error.
        if (auto state = load_shared(path))
            if (auto snapshot = library_snapshot(repository)) (void)unstaged_count(*state, *snapshot);
        WARMING_UP.store(false);
    });
}

// What a status leaves to keep as the summary, kept on the blocking pool
// (a full library's digest is not made in the page's time); a newer one
// replaces one not kept yet.
struct Summarized {
    std::filesystem::path path;
    // Shared pointers to const data keep this state and snapshot alive and unchanged until the
    // worker reaches them, without copying a whole library.
    std::shared_ptr<const SyncState> state;
    std::shared_ptr<const VocabularySnapshot> snapshot;
    VocabularySyncStatus status;
};
std::mutex SUMMARIZING_MUTEX;
// A slot for one, not a queue. If A is being written when B and then C arrive, C replaces B, and
// the worker writes A and then C.
std::optional<Summarized> SUMMARIZING;  // under SUMMARIZING_MUTEX
bool SUMMARIZER_RUNS = false;           // under SUMMARIZING_MUTEX

// Puts the status into the slot and starts a worker only if none runs, so summaries are written
// one after another and the latest is written last.
void summarize_later(Summarized next) {
    {
        std::lock_guard lock(SUMMARIZING_MUTEX);
        SUMMARIZING = std::move(next);
        // The running worker is sure to find the new entry: it clears the flag only under this
        // same mutex, and only after seeing the slot empty.
        if (SUMMARIZER_RUNS) return;
        SUMMARIZER_RUNS = true;
    }
    in_background([] {
        for (;;) {
            std::optional<Summarized> taken;
            {
                std::lock_guard lock(SUMMARIZING_MUTEX);
                // Empties the slot under the lock; the digest and the write then happen outside
                // it, so a status storing its own entry does not wait for them.
                taken = std::exchange(SUMMARIZING, std::nullopt);
                if (!taken) {
                    // Cleared in the same locked section that found the slot empty. With a gap
                    // between the two, an entry could arrive that no worker takes.
                    SUMMARIZER_RUNS = false;
                    return;
                }
            }
            summarize_status(taken->path, taken->state, library_digest(taken->snapshot), taken->status);
        }
    });
}

// Never waits for a run: the state comes from this process's memory of the
// file (a run in progress shows its progress there), or, before this
// process has read it, from the summary of it while that still matches; the
// active library is switched only when no run or command holds SYNC_LOCK,
// and whoever holds it switches the library itself when it ends.
asio::awaitable<Result<Json>> status_command(platform::shell::Shell *app,
                                             std::shared_ptr<auth::SharedAuthService> service) {
    auto pending_state = read_state(service);
    const auth::AuthState state = co_await std::move(pending_state);
    if (state.status != auth::AuthStatus::authenticated) {
        // Signed out, the local library becomes the active one, and the answer is built from an
        // empty state rather than reported as an error.
        if (auto local = ::vocabulary::select_vocabulary_account(std::nullopt); !local)
            co_return std::unexpected(local.error());
        co_return reply(status(std::nullopt, SyncState{}, std::nullopt));
    }
    auto pending_session = local_session(service);
    auto session = co_await std::move(pending_session);
    if (!session) co_return std::unexpected(session.error());
    const std::string id = session->account_id;
    auto repository = ::vocabulary::v2_repository_for_account(id);
    if (!repository) co_return std::unexpected(repository.error());
    auto path = state_path(id);
    if (!path) co_return std::unexpected(path.error());
    auto snapshot = library_snapshot(*repository);
    if (!snapshot) co_return std::unexpected(snapshot.error());
    // What the status reads of the state: the summary, or the state itself.
    std::optional<VocabularySyncStatus> summary;
    // After read_enabled succeeds, this is set whenever summary is empty; the full status at the
    // end relies on that when it dereferences it.
    std::shared_ptr<const SyncState> loaded;
    // Clears the old summary first, because the second call below may find the state in memory by
    // then and must not answer from the earlier summary.
    const auto read_enabled = [&]() -> Result<bool> {
        summary.reset();
        if (!state_in_memory(*path)) summary = summarized_status(*path, *snapshot);
        if (summary) return summary->enabled;
        auto read = load_shared(*path);
        if (!read) return std::unexpected(read.error());
        loaded = std::move(*read);
        return loaded->enabled;
    };
    auto enabled = read_enabled();
    if (!enabled) co_return std::unexpected(enabled.error());
    // The account may have changed while the files were read; the check comes before the library
    // is switched or an answer is given.
    if (auto current = session->ensure_current(); !current) co_return std::unexpected(current.error());
    if (*enabled) {
        auto selected = ::vocabulary::selected_vocabulary_account();
        if (!selected) co_return std::unexpected(selected.error());
        if (*selected != id) {
            // try_write returns at once when the lock is taken. The status then answers without
            // switching.
            if (auto held = SYNC_LOCK.try_write()) {
                // Sync may have been turned off between the first read and getting the lock, so
                // the decision is made again while no other command can change it.
                enabled = read_enabled();
                if (!enabled) co_return std::unexpected(enabled.error());
                if (*enabled) {
                    if (auto switched = select_current(*session, id); !switched)
                        co_return std::unexpected(switched.error());
                    emit_changed(app);
                }
            }
        }
    }
    if (summary) {
        // The summary comes from an earlier status, so sign-in and account id are set from the
        // session just checked.
        summary->authenticated = true;
        summary->account_id = id;
        warm_up(*path, *repository);
        co_return reply(*summary);
    }
    VocabularySyncStatus out = status(id, loaded, *snapshot);
    out.last_synced_at = last_synced_at(*path, *loaded);
    // A run keeps the summary itself when it ends; one kept after every
    // status meanwhile would only take the run's time.
    const bool run_holds_lock = !SYNC_LOCK.try_write().has_value();
    if (!run_holds_lock) summarize_later({*path, loaded, *snapshot, out});
    co_return reply(out);
}

asio::awaitable<Result<Json>> enable_command(platform::shell::Shell *app,
                                             std::shared_ptr<auth::SharedAuthService> service, std::string expected,
                                             bool copy_local) {
    // Held until the coroutine ends, so no run or other command that takes the lock changes the
    // state between loading and saving it.
    auto held = co_await SYNC_LOCK.async_write();
    auto pending_request = account(service);
    auto request = co_await std::move(pending_request);
    if (!request) co_return std::unexpected(request.error());
    const auth::AccountSession session = request->session;
    if (auto checked = ensure_expected_account(session, expected); !checked)
        co_return std::unexpected(checked.error());
    const std::string id = session.account_id;
    auto files = open_account(id, Damaged::start_afresh);
    if (!files) co_return std::unexpected(files.error());
    auto &library = *files->repository;
    auto local_library = ::vocabulary::local_v2_repository();
    if (!local_library) co_return std::unexpected(local_library.error());
    auto local = (*local_library)->snapshot();
    if (!local) co_return std::unexpected(local.error());

    SyncState &state = files->state;
    // True only for an account with no trace of earlier sync. One that was turned off before has
    // library_initialized set, so turning it on again keeps the account's own preferences. A state
    // started afresh skips this for the same reason.
    if (!state.library_initialized && !state.enabled && state.acknowledged.empty() && state.pending.empty()) {
        if (auto current = session.ensure_current(); !current) co_return std::unexpected(current.error());
        auto snapshot = library.snapshot();
        if (!snapshot) co_return std::unexpected(snapshot.error());
        // The account's library starts with the local preferences, except that sync is marked on
        // and cloud hints are off whatever the local setting was.
        auto preferences = local->preferences;
        preferences.sync_enabled = true;
        preferences.cloud_hints_enabled = false;
        VocabularyMutationRequest edit;
        edit.operation_id = platform::util::new_uuid_v4_string();
        // Taken from the snapshot read just above, so the edit names the revision and library it
        // was made for.
        edit.expected_revision = snapshot->revision;
        edit.expected_library_id = library.library_id();
        edit.mutation.value = VocabularyMutation::SetPreferences{preferences};
        if (auto applied = library.mutate(std::move(edit)); !applied) co_return std::unexpected(applied.error());
    }
    // Copying happens only on the change from off to on; with sync already on, copyLocal has no
    // effect.
    if (copy_local && !state.enabled) {
        if (auto current = session.ensure_current(); !current) co_return std::unexpected(current.error());
        auto snapshot = library.snapshot();
        if (!snapshot) co_return std::unexpected(snapshot.error());
        // What the account already holds wins. With a and b in the account and b and c in the
        // local library, only c is copied, and the account's b stays as it is.
        const EntityMap theirs = desired(*snapshot);
        for (const auto &profile : local->profiles) {
            // Profiles are matched by id alone. Missing ones are added to the snapshot handed to
            // merge_entities, and a profile the account already has is not replaced.
            const bool known = std::any_of(snapshot->profiles.begin(), snapshot->profiles.end(),
                                           [&](const auto &held_profile) { return held_profile.id == profile.id; });
            if (!known) snapshot->profiles.push_back(profile);
        }
        std::vector<SyncEntity> copy;
        for (const auto &[entity_id, entity] : desired(*local))
            if (!theirs.contains(entity_id)) copy.push_back(entity);
        if (auto current = session.ensure_current(); !current) co_return std::unexpected(current.error());
        if (auto merged = merge_entities(library, *snapshot, copy); !merged) co_return std::unexpected(merged.error());
    }
    if (auto current = session.ensure_current(); !current) co_return std::unexpected(current.error());
    // Set only after the copying succeeded. After an earlier error a new attempt still sees sync
    // as off and copies again, skipping the ids that already arrived.
    state.enabled = true;
    state.library_initialized = true;
    // Read anew because the preference edit and the merge may have changed the library; staging
    // from an older snapshot would miss them.
    auto snapshot = library.snapshot();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    stage_pending(state, desired(*snapshot));
    if (auto saved = save_state(files->path, state); !saved) co_return std::unexpected(saved.error());
    // The switch follows the save, so a failed save does not leave the account's library active
    // without a stored state that says sync is on.
    if (auto selected = select_current(session, id); !selected) co_return std::unexpected(selected.error());
    emit_changed(app);
    if (app) schedule_auto_sync(app);
    auto latest = library.snapshot();
    if (!latest) co_return std::unexpected(latest.error());
    co_return reply(status(id, state, *latest));
}

asio::awaitable<Result<Json>> now_command(platform::shell::Shell *app, std::shared_ptr<auth::SharedAuthService> service,
                                          std::string origin, std::string expected) {
    auto pending_synced = sync_account(app, std::move(service), std::move(origin), std::move(expected));
    auto synced = co_await std::move(pending_synced);
    if (!synced) co_return std::unexpected(synced.error());
    co_return reply(*synced);
}

asio::awaitable<Result<Json>> disable_command(platform::shell::Shell *app,
                                              std::shared_ptr<auth::SharedAuthService> service, std::string expected) {
    {
        // Checked before the cancel below, so a request meant for another account fails without
        // disturbing the current one's run. This session is dropped and fetched again later, since
        // the wait for the lock can be long.
        auto pending_session = local_session(service);
        auto session = co_await std::move(pending_session);
        if (!session) co_return std::unexpected(session.error());
        if (auto checked = ensure_expected_account(*session, expected); !checked)
            co_return std::unexpected(checked.error());
    }
    // Raised before waiting for SYNC_LOCK, so that a run holding the lock can notice it; raised
    // afterwards, it would come only once that run had ended.
    CANCEL_VERSION.fetch_add(1);
    auto held = co_await SYNC_LOCK.async_write();
    auto pending_account_state = read_state(service);
    const auth::AuthState account_state = co_await std::move(pending_account_state);
    // The user may have signed out during the wait. That counts as success: the local library is
    // selected and the signed-out status returned, with no state file touched.
    if (account_state.status != auth::AuthStatus::authenticated) {
        if (auto local = ::vocabulary::select_vocabulary_account(std::nullopt); !local)
            co_return std::unexpected(local.error());
        emit_changed(app);
        co_return reply(status(std::nullopt, SyncState{}, std::nullopt));
    }
    auto pending_session = local_session(service);
    auto session = co_await std::move(pending_session);
    if (!session) co_return std::unexpected(session.error());
    if (auto checked = ensure_expected_account(*session, expected); !checked)
        co_return std::unexpected(checked.error());
    const std::string id = session->account_id;
    auto path = state_path(id);
    if (!path) co_return std::unexpected(path.error());
    auto state = load_or_start_afresh(*path);
    if (!state) co_return std::unexpected(state.error());
    // Only the flag changes; whatever else the loaded state holds is saved back with it, ready for
    // sync to be turned on again.
    state->enabled = false;
    if (auto saved = save_state(*path, *state); !saved) co_return std::unexpected(saved.error());
    // The save comes first. If it fails, the command returns before the switch and sync stays on
    // with its library.
    if (auto local = session->commit([] { return ::vocabulary::select_vocabulary_account(std::nullopt); }); !local)
        co_return std::unexpected(local.error());
    emit_changed(app);
    co_return reply(status(id, *state, std::nullopt));
}

asio::awaitable<Result<Json>> resolve_command(platform::shell::Shell *app,
                                              std::shared_ptr<auth::SharedAuthService> service, std::string expected,
                                              std::string entity_id, std::string choice,
                                              std::optional<std::uint32_t> expected_remote_revision) {
    auto held = co_await SYNC_LOCK.async_write();
    auto pending_session = local_session(service);
    auto session = co_await std::move(pending_session);
    if (!session) co_return std::unexpected(session.error());
    if (auto checked = ensure_expected_account(*session, expected); !checked)
        co_return std::unexpected(checked.error());
    const std::string id = session->account_id;
    auto files = open_account(id);
    if (!files) co_return std::unexpected(files.error());
    auto &library = *files->repository;
    SyncState &state = files->state;
    const auto found = state.conflicts.find(entity_id);
    if (found == state.conflicts.end()) co_return std::unexpected(std::string(CONFLICT_GONE));
    const SyncConflict conflict = found->second;
    // The page names the remote revision it showed, or none if the remote side had no version. If
    // it showed 4 and the conflict now holds 5, the choice is refused before anything changes.
    // None and 0 are different answers.
    const std::optional<std::uint32_t> remote_revision =
        conflict.remote ? std::optional<std::uint32_t>(conflict.remote->revision) : std::nullopt;
    if (remote_revision != expected_remote_revision) co_return std::unexpected(std::string(CONFLICT_CHANGED));
    if (auto current = session->ensure_current(); !current) co_return std::unexpected(current.error());
    if (choice == "remote") {
        SyncEntity apply;
        if (conflict.remote) {
            apply = *conflict.remote;
        } else {
            // With no remote version, choosing the remote side means deleting the entry, so a
            // deletion is built for the same id. Its kind comes from the local version, or is
            // "rule" when there is none either.
            apply = entity(entity_id, conflict.local ? conflict.local->kind : "rule", nullptr);
            apply.deleted = true;
        }
        auto snapshot = library.snapshot();
        if (!snapshot) co_return std::unexpected(snapshot.error());
        if (auto merged = merge_entities(library, *snapshot, {apply}); !merged)
            co_return std::unexpected(merged.error());
    }
    // For "local" this removal is the whole decision and the library is left alone. It comes
    // before stage_pending, so that staging works on a state without the conflict.
    state.conflicts.erase(entity_id);
    auto snapshot = library.snapshot();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    stage_pending(state, desired(*snapshot));
    if (auto saved = save_state(files->path, state); !saved) co_return std::unexpected(saved.error());
    // The resolution is already saved here; a changed account now only holds back the event, the
    // automatic sync and the answer.
    if (auto current = session->ensure_current(); !current) co_return std::unexpected(current.error());
    emit_changed(app);
    if (app) schedule_auto_sync(app);
    auto latest = library.snapshot();
    if (!latest) co_return std::unexpected(latest.error());
    co_return reply(status(id, state, *latest));
}

}  // namespace

CommandResult vocabulary_sync_status(Invocation &call) {
    if (auto window = ensure_dashboard_window(call); !window) return platform::shell::failure(window.error());
    auto service = auth_service(call);
    if (!service) return platform::shell::failure(service.error());
    return run_command(call, [&] { return status_command(call.shell, *service); });
}

// Counts what copyLocal could bring along. It reads only the local library, so it needs neither a
// signed-in account nor SYNC_LOCK and answers without starting a coroutine.
CommandResult vocabulary_sync_enable_preview(Invocation &call) {
    if (auto window = ensure_dashboard_window(call); !window) return platform::shell::failure(window.error());
    auto local = ::vocabulary::local_v2_repository();
    if (!local) return platform::shell::failure(local.error());
    auto library = library_view(*local);
    if (!library) return platform::shell::failure(library.error());
    VocabularySyncEnablePreview preview;
    // Entities of a kind other than term and rule are left out: three terms, two rules and one
    // other give 3 and 2. Profiles are counted from the snapshot instead.
    for (const auto &[id, entity] : *library->desired) {
        if (entity.kind == "term") ++preview.local_term_count;
        if (entity.kind == "rule") ++preview.local_rule_count;
    }
    preview.local_profile_count = library->snapshot->profiles.size();
    return reply(preview);
}

CommandResult vocabulary_sync_enable(Invocation &call) {
    if (auto window = ensure_dashboard_window(call); !window) return platform::shell::failure(window.error());
    auto expected = platform::shell::arg<std::string>(call, "expectedAccountId");
    // An argument error already has the form of a command error and is passed on as it is, while
    // the plain texts of the other helpers go through failure().
    if (!expected) return std::unexpected(expected.error());
    auto copy_local = platform::shell::arg<bool>(call, "copyLocal");
    if (!copy_local) return std::unexpected(copy_local.error());
    auto service = auth_service(call);
    if (!service) return platform::shell::failure(service.error());
    return run_command(call, [&] { return enable_command(call.shell, *service, *expected, *copy_local); });
}

CommandResult vocabulary_sync_now(Invocation &call) {
    if (auto window = ensure_dashboard_window(call); !window) return platform::shell::failure(window.error());
    auto expected = platform::shell::arg<std::string>(call, "expectedAccountId");
    if (!expected) return std::unexpected(expected.error());
    auto service = auth_service(call);
    if (!service) return platform::shell::failure(service.error());
    auto base = platform::shell::state<app_main::ApiBaseUrl>(call, "api_base_url");
    if (!base) return std::unexpected(base.error());
    return run_command(call, [&] { return now_command(call.shell, *service, (*base)->value, *expected); });
}

CommandResult vocabulary_sync_disable(Invocation &call) {
    if (auto window = ensure_dashboard_window(call); !window) return platform::shell::failure(window.error());
    auto expected = platform::shell::arg<std::string>(call, "expectedAccountId");
    if (!expected) return std::unexpected(expected.error());
    auto service = auth_service(call);
    if (!service) return platform::shell::failure(service.error());
    return run_command(call, [&] { return disable_command(call.shell, *service, *expected); });
}

CommandResult vocabulary_sync_resolve(Invocation &call) {
    if (auto window = ensure_dashboard_window(call); !window) return platform::shell::failure(window.error());
    auto expected = platform::shell::arg<std::string>(call, "expectedAccountId");
    if (!expected) return std::unexpected(expected.error());
    auto entity_id = platform::shell::arg<std::string>(call, "entityId");
    if (!entity_id) return std::unexpected(entity_id.error());
    auto choice = platform::shell::arg<std::string>(call, "choice");
    if (!choice) return std::unexpected(choice.error());
    // May be left out, which stands for a conflict whose remote side has no version.
    auto revision = platform::shell::optional_arg<std::uint32_t>(call, "expectedRemoteRevision");
    if (!revision) return std::unexpected(revision.error());
    // resolve_command tests only for "remote" and treats any other text as "local", so other
    // values have to be stopped here.
    if (*choice != "local" && *choice != "remote") return platform::shell::failure(std::string(CHOOSE_VERSION));
    auto service = auth_service(call);
    if (!service) return platform::shell::failure(service.error());
    return run_command(
        call, [&] { return resolve_command(call.shell, *service, *expected, *entity_id, *choice, *revision); });
}

// ---- automatic sync --------------------------------------------------------

namespace {

// An automatic run has no caller waiting for its answer, so its failure goes out as an event. A
// failure to emit that event is ignored.
void report(platform::shell::Shell *app, const std::string &text) {
    if (app) (void)app->emit("vocabulary-sync-error", Json{{"message", text}});
}

// The checks before an automatic run: none when it should not run (silent),
// else the failure to report or the go-ahead.
asio::awaitable<std::optional<Result<void>>> auto_checks(platform::shell::Shell *app,
                                                         std::shared_ptr<auth::SharedAuthService> service) {
    // Waits for a run or command in progress. The lock is released on return, so sync_account is
    // called without it, as it is from now_command.
    auto held = co_await SYNC_LOCK.async_write();
    auto pending_state = read_state(service);
    const auth::AuthState state = co_await std::move(pending_state);
    if (state.status != auth::AuthStatus::authenticated) co_return std::nullopt;
    auto pending_session = local_session(service);
    auto session = co_await std::move(pending_session);
    if (!session) co_return Result<void>(std::unexpect, session.error());
    const std::string id = session->account_id;
    auto path = state_path(id);
    if (!path) co_return Result<void>(std::unexpect, path.error());
    auto sync_state = load_shared(*path);
    if (!sync_state) co_return Result<void>(std::unexpect, sync_state.error());
    // Sync being off is a normal state, not an error, so the page hears nothing, just as when
    // signed out.
    if (!(*sync_state)->enabled) co_return std::nullopt;
    auto selected = ::vocabulary::selected_vocabulary_account();
    if (!selected) co_return Result<void>(std::unexpect, selected.error());
    if (*selected != id) {
        if (auto switched = select_current(*session, id); !switched)
            co_return Result<void>(std::unexpect, switched.error());
        emit_changed(app);
    }
    co_return Result<void>{};
}

asio::awaitable<void> auto_sync_task(platform::shell::Shell *app, std::uint64_t number) {
    co_await detail::clock().sleep_for(REQUEST_WAIT);
    // Only the latest request goes on. If three edits within the wait get the numbers 8, 9 and 10,
    // the first two tasks wake, find 10 and end, and the third syncs for all of them.
    if (SCHEDULE_VERSION.load() != number || !app) co_return;
    auto service = app->states().find<auth::SharedAuthService>();
    auto base = app->states().find<app_main::ApiBaseUrl>();
    if (!service || !base) co_return;
    auto pending_checked = auto_checks(app, service);
    auto checked = co_await std::move(pending_checked);
    // The empty outer value means stop silently; the inner error, tested next, is the one to
    // report.
    if (!checked) co_return;
    if (!*checked) {
        report(app, checked->error());
        co_return;
    }
    {
        std::lock_guard lock(AUTO_RUN_HOOK_MUTEX);
        if (AUTO_RUN_HOOK) AUTO_RUN_HOOK();
    }
    // No expected account is passed, since no page request stands behind this run.
    auto pending_synced = sync_account(app, service, base->value, std::nullopt);
    auto synced = co_await std::move(pending_synced);
    if (!synced) report(app, synced.error());
}

asio::awaitable<void> periodic(platform::shell::Shell *app) {
    for (;;) {
        // Sleeps before scheduling, because install_auto_sync already schedules a run at the
        // start. Each tick takes a new number and so replaces a request still waiting.
        co_await detail::clock().sleep_for(PERIOD);
        schedule_auto_sync(app);
    }
}

}  // namespace

// Covers only work already counted, so call it after the status commands have answered. With
// nothing pending it returns at once.
void testing::wait_for_status_work() {
    std::unique_lock lock(BACKGROUND_MUTEX);
    BACKGROUND_DONE.wait(lock, [] { return BACKGROUND_TASKS == 0; });
}

// An empty function removes the hook. The call blocks while a hook is running.
void testing::set_auto_run_hook(std::function<void()> hook) {
    std::lock_guard lock(AUTO_RUN_HOOK_MUTEX);
    AUTO_RUN_HOOK = std::move(hook);
}

void schedule_auto_sync(platform::shell::Shell *app) {
    // fetch_add returns the old value, so the 1 makes the number equal the counter: from 4, both
    // become 5, and the task goes on only while they still match.
    const std::uint64_t number = SCHEDULE_VERSION.fetch_add(1) + 1;
    (void)platform::runtime::spawn(platform::runtime::process_runtime(), auto_sync_task(app, number));
}

void install_auto_sync(platform::shell::Shell &app) {
    static std::atomic<bool> INSTALLED{false};
    // Only the first call in the process installs anything; a second one would double the
    // listeners and the periodic loop.
    if (INSTALLED.exchange(true)) return;
    // Both listeners and the endless periodic task keep this bare pointer, so the shell must
    // outlive them.
    platform::shell::Shell *handle = &app;
    app.listen_native("vocabulary-changed", [handle](std::string_view, const Json &payload) {
        // A switch of the active library is announced the same way, but is
        // no edit.
        if (payload.is_object()) {
            // Only a flag that is exactly true is skipped. A missing or false flag, or a payload
            // that is not an object, counts as an edit.
            const auto changed = payload.find("libraryChanged");
            if (changed != payload.end() && *changed == true) return;
        }
        schedule_auto_sync(handle);
    });
    app.listen_native("auth-state-changed", [handle](std::string_view, const Json &) { schedule_auto_sync(handle); });
    (void)platform::runtime::spawn(platform::runtime::process_runtime(), periodic(handle));
    schedule_auto_sync(handle);
}

// Returns true only if the signed-in identity differs from the last one recorded. The same user
// under a new session generation, say 3 and then 4, is a change; a repeated snapshot is not, and
// cancels nothing.
bool auth_changed(const quillory_contracts::AuthSnapshot &snapshot) {
    std::optional<std::pair<std::uint64_t, std::string>> next;
    if (snapshot.is_authenticated && snapshot.user) next.emplace(snapshot.session_generation, snapshot.user->id);
    // Held to the end, so that two snapshots arriving together are compared and recorded one after
    // the other.
    std::lock_guard lock(AUTH_NAMESPACE.mutex);
    if (next == AUTH_NAMESPACE.current) return false;
    // Cancels before the library switches. The local library stays active until a status, an
    // automatic run or turning sync on selects the new account's.
    CANCEL_VERSION.fetch_add(1);
    (void)::vocabulary::select_vocabulary_account(std::nullopt);
    AUTH_NAMESPACE.current = std::move(next);
    return true;
}

}  // namespace commands::vocabulary_sync
