/*
 * Carries out the sign-in commands of the desktop shell and announces the resulting session state.
 * A command handler fetches the shell and the account service from the call, reads its arguments
 * and starts a coroutine in a span on the program's runtime. The coroutine calls the service, for
 * the most part under its shared lock, and several of them announce the state through one
 * function. That function drops states older than the last one announced, then updates the
 * vocabulary, the crash reports' scope and the page, in that order.
 */
#include "auth/commands.h"

#include "auth/errors.h"
#include "auth/service.h"
#include "auth/service/lifecycle.h"
#include "commands/vocabulary_sync.h"
#include "observability/command_span.h"
#include "observability/reports.h"
#include "platform/crash/client.h"
#include "platform/json/record.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/hand_over.h"
#include "platform/shell/shell.h"

namespace auth::commands {

namespace {
constexpr std::string_view TARGET = "quillory_desktop_lib::auth::commands";
using quillory_contracts::AuthSnapshot;
using quillory_contracts::AuthStatus;
}  // namespace

namespace emit_auth_state_changed_state {
// The newest generation and revision announced so far, with the mutex that puts announcements in
// order. It is shared by every caller of emit_auth_state_changed in the process.
LastEmitted LAST_EMITTED;
}

// Whether the snapshot counts as authenticated follows from the status alone, so it can be
// authenticated and still hold no user.
AuthSnapshot snapshot_from_state(const AuthState &state) {
    AuthSnapshot snapshot;
    snapshot.session_generation = state.session_generation;
    snapshot.state_revision = state.state_revision;
    snapshot.status = state.status;
    snapshot.is_authenticated = state.status == AuthStatus::authenticated;
    if (state.user)
        snapshot.user = quillory_contracts::AuthUser{state.user->id, state.user->email, state.user->email_verified,
                                                     state.user->roles};
    snapshot.error = state.error;
    snapshot.token_expiry_ms = state.token_expiry_ms;
    snapshot.has_refresh_token = state.has_refresh_token;
    return snapshot;
}

// The listener keeps a reference to the shell, so it must not be called after the shell is gone.
StateListener announce_to(platform::shell::Shell &app) {
    return [&app](const AuthState &state) { emit_auth_state_changed(app, snapshot_from_state(state)); };
}

// Sets the user and the status tag that go with crash reports. Of the account only the id is
// handed over, not the email or the roles.
void configure_auth_scope(const AuthSnapshot &snapshot) {
    if (!platform::crash::is_enabled()) return;
    platform::crash::configure_scope([&](platform::crash::Scope &scope) {
        if (snapshot.is_authenticated) {
            if (snapshot.user) {
                platform::crash::User user;
                user.id = snapshot.user->id;
                scope.set_user(std::move(user));
            } else {
                // An authenticated snapshot without a user clears the field; otherwise the id of
                // an earlier account would stay on later reports.
                scope.set_user(std::nullopt);
            }
            scope.set_tag("auth.status", "authenticated");
            return;
        }
        scope.set_user(std::nullopt);
        std::string_view status = "unauthenticated";
        switch (snapshot.status) {
            case AuthStatus::loading: status = "loading"; break;
            case AuthStatus::error: status = "error"; break;
            case AuthStatus::session_expired: status = "session_expired"; break;
            // An idle session is tagged "unauthenticated", the default set above. Snapshots from
            // snapshot_from_state do not get here with the authenticated status, since the branch
            // above has returned for them.
            case AuthStatus::idle:
            case AuthStatus::authenticated:
            case AuthStatus::unauthenticated: break;
        }
        scope.set_tag("auth.status", std::string(status));
    });
}

// Announces a snapshot unless a newer one has already gone out. Callers on different threads can
// arrive out of order, because a state is read before this function takes its mutex.
void emit_auth_state_changed(platform::shell::Shell &app, const AuthSnapshot &snapshot) {
    auto &last = emit_auth_state_changed_state::LAST_EMITTED;
    // Held until the event has been emitted. If it were released after the comparison, an older
    // snapshot could still reach the page after a newer one.
    std::lock_guard held(last.mutex);
    const std::pair pair{snapshot.session_generation, snapshot.state_revision};
    // Pairs compare by generation first, then by revision. After (3, 7), the pair (3, 6) is
    // dropped and (4, 1) passes, although its revision is lower. An equal pair passes too, so the
    // same state can be announced twice.
    if (pair < last.pair) return;
    last.pair = pair;

    // Native listeners of the account event must find the dictionary
    // already switched.
    if (::commands::vocabulary_sync::auth_changed(snapshot)) {
        (void)app.emit("vocabulary-changed", nlohmann::json{{"libraryChanged", true}, {"libraryId", "local"}});
        (void)app.emit("vocabulary-sync-changed", nullptr);
    }
    configure_auth_scope(snapshot);

    auto emitted = app.emit(AUTH_STATE_CHANGED, platform::json::to_page_value(snapshot));
    // A failed emit is logged and reported but not returned, so the command that caused the
    // announcement keeps its own result. The pair stays recorded, and announcing the same state
    // again is still allowed.
    if (!emitted) {
        platform::log::error(TARGET, "Failed to emit auth state changed event: {}", emitted.error());
        observability::capture_err("Failed to emit " + std::string(AUTH_STATE_CHANGED) + ": " + emitted.error(), "auth",
                                   {{"event", std::string(AUTH_STATE_CHANGED)}});
    }
}

// ---- the commands' operations ----------------------------------------------------

// The coroutines below keep their arguments by value: a reference
// parameter of a coroutine may outlive what it referred to.
//
// A command that acts on the session is asked in the generation current
// when it starts, read before it waits for the shared lock: a storage
// start-up queued on that lock waits for every call in flight, and a
// sign-out or sign-in start while a call waits behind it supersedes the call.

namespace {
// Reads the counter without holding the service's shared lock, as its callers need the value from
// before their wait.
std::uint64_t asked_in(const Shared &service) { return service->service().lifecycle()->generation(); }
}  // namespace

// Takes the lock for writing, so it waits for the commands that hold it for reading and keeps new
// ones out until initialization is done. It announces no state itself.
asio::awaitable<std::expected<void, std::string>> init_auth(platform::shell::Shell &app, Shared service) {
    auto held = co_await service->lock.async_write();
    co_return co_await service->service().initialize(app.context().identifier);
}

asio::awaitable<std::expected<AuthSnapshot, std::string>> check_session(platform::shell::Shell &app, Shared service) {
    // An asio awaitable starts suspended, so this runs when the runtime first resumes the
    // coroutine, not when the command handler creates it.
    const std::uint64_t generation = asked_in(service);
    auto held = co_await service->lock.async_read();
    auto restored = co_await service->service().check_session(generation);
    // A failed check returns here without an announcement, unlike refresh_tokens, which announces
    // in both cases.
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    const AuthSnapshot snapshot = snapshot_from_state(service->service().get_state());
    emit_auth_state_changed(app, snapshot);
    co_return snapshot;
}

asio::awaitable<std::expected<AuthSnapshot, std::string>> refresh_tokens(platform::shell::Shell &app, Shared service) {
    const std::uint64_t generation = asked_in(service);
    auto held = co_await service->lock.async_read();
    auto refreshed = co_await service->service().refresh_tokens(generation);
    // Announced before the result is looked at, so that a state change that came with a failed
    // refresh also reaches the page.
    emit_auth_state_changed(app, snapshot_from_state(service->service().get_state()));
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    // The answer is built from the refresh's own result, while the event above carries the
    // service's state at that moment. The two can differ, since a sign-out does not wait for the
    // lock held here.
    co_return snapshot_from_state(*refreshed);
}

asio::awaitable<std::expected<AuthSnapshot, std::string>> get_auth_state(Shared service) {
    auto held = co_await service->lock.async_read();
    co_return snapshot_from_state(service->service().get_state());
}

asio::awaitable<std::expected<std::string, std::string>> start_web_login(platform::shell::Shell &app, Shared service,
                                                                         std::string redirect_uri) {
    auto held = co_await service->lock.async_read();
    // The service gets a listener and announces state changes through it; this coroutine emits
    // nothing itself. The listener ends in the same ordered announcement as the other commands.
    co_return co_await service->service().start_web_login(app, std::move(redirect_uri), announce_to(app));
}

asio::awaitable<std::expected<AuthSnapshot, std::string>> handle_auth_callback(
    platform::shell::Shell &app, Shared service, std::optional<std::string> code,
    std::optional<std::string> desktop_code, std::string state, std::optional<std::string> oauth_state,
    std::optional<std::string> redirect_uri) {
    // Handed to the service with the codes, so that a callback which waited behind a session
    // change is still judged by the generation it was asked in.
    const std::uint64_t generation = asked_in(service);
    auto held = co_await service->lock.async_read();
    auto completed = co_await service->service().handle_auth_callback(std::move(code), std::move(desktop_code),
                                                                      std::move(state), std::move(oauth_state),
                                                                      std::move(redirect_uri), generation);
    if (!completed) co_return std::unexpected(std::move(completed.error()));
    const AuthSnapshot snapshot = snapshot_from_state(*completed);
    emit_auth_state_changed(app, snapshot);
    co_return snapshot;
}

asio::awaitable<std::expected<void, std::string>> logout(platform::shell::Shell &app, Shared service) {
    // Without the shared lock: the sign-out waits for nothing (auth/service/signout.h).
    auto done = co_await service->service().logout(app.context().identifier);
    // Announced whether or not the sign-out succeeded; the result is returned only afterwards.
    emit_auth_state_changed(app, snapshot_from_state(service->service().get_state()));
    co_return done;
}

// ---- the IPC bindings ------------------------------------------------------------

namespace {

using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;

// Gives an operation's error text the native error form before it becomes JSON, so failures of the
// operations reach the page in one shape.
Json rejection(std::string error) { return platform::json::to_value(errors::to_native(std::move(error))); }

// The overloads let run_in_span convert its result by type. An operation with a new result type
// needs another one here.
Json success_value(const AuthSnapshot &snapshot) { return platform::json::to_page_value(snapshot); }
Json success_value(const std::string &text) { return Json(text); }

// Runs the operation in its span on the program's runtime; the calling
// thread is a shell worker, never one of the runtime's, and it does not wait.
template <class T>
CommandResult run_in_span(const Invocation &call, std::string_view name,
                          asio::awaitable<std::expected<T, std::string>> body) {
    return platform::shell::await_task(
            call, platform::runtime::process_runtime(), observability::command_span<T>(name, std::move(body)),
            [](auto finished) -> CommandResult {
                // There are two layers of failure: the outer one belongs to the task that ran the
                // operation, the inner one is the operation's own error. Both are rejected in the
                // same form.
                if (!finished) return std::unexpected(rejection(std::move(finished.error())));
                if (!*finished) return std::unexpected(rejection(std::move(finished->error())));
                // An operation without a value answers null, as there is nothing to dereference
                // for void.
                if constexpr (std::is_void_v<T>) {
                    return Json(nullptr);
                } else {
                    return success_value(**finished);
                }
            });
}

// What most handlers need from a call. The shell is only pointed to, not owned.
struct Bound {
    platform::shell::Shell *app;
    Shared service;
};

// Checks for the shell before it looks up the service, so a call that lacks both reports the
// missing shell. These errors are already JSON and go back without passing through rejection.
std::expected<Bound, Json> bind(const Invocation &call) {
    if (!call.shell) return std::unexpected(Json(platform::shell::missing_state(call.command, "appHandle")));
    auto service = platform::shell::state<SharedAuthService>(call, "authService");
    if (!service) return std::unexpected(service.error());
    return Bound{call.shell, std::move(*service)};
}

}  // namespace

CommandResult check_session_command(Invocation &call) {
    auto bound = bind(call);
    if (!bound) return std::unexpected(bound.error());
    // The coroutine outlives this handler and its local Bound. That works because the service
    // handle is copied into the coroutine and the reference is to the shell itself, not to the
    // Bound.
    return run_in_span(call, "check_session", check_session(*bound->app, bound->service));
}

CommandResult init_auth_command(Invocation &call) {
    auto bound = bind(call);
    if (!bound) return std::unexpected(bound.error());
    return run_in_span(call, "init_auth", init_auth(*bound->app, bound->service));
}

CommandResult refresh_tokens_command(Invocation &call) {
    auto bound = bind(call);
    if (!bound) return std::unexpected(bound.error());
    return run_in_span(call, "refresh_tokens", refresh_tokens(*bound->app, bound->service));
}

CommandResult get_auth_state_command(Invocation &call) {
    // Reading the state emits nothing, so this handler skips bind and does not require a shell.
    auto service = platform::shell::state<SharedAuthService>(call, "authService");
    if (!service) return std::unexpected(service.error());
    return run_in_span(call, "get_auth_state", get_auth_state(*service));
}

CommandResult start_web_login_command(Invocation &call) {
    auto bound = bind(call);
    if (!bound) return std::unexpected(bound.error());
    auto redirect_uri = platform::shell::arg<std::string>(call, "redirectUri");
    // A bad argument is returned before the coroutine is created, so no span is opened and no lock
    // is taken for it.
    if (!redirect_uri) return std::unexpected(redirect_uri.error());
    return run_in_span(call, "start_web_login", start_web_login(*bound->app, bound->service, std::move(*redirect_uri)));
}

// Arguments are read in a fixed order and the first bad one ends the call. The handler does not
// check how they combine: code and desktopCode are passed on even if both or neither are given.
CommandResult handle_auth_callback_command(Invocation &call) {
    auto bound = bind(call);
    if (!bound) return std::unexpected(bound.error());
    // The result has two levels: an error for an argument that cannot be read, and an optional
    // that the service receives as it is. Only state is required.
    auto code = platform::shell::optional_arg<std::string>(call, "code");
    if (!code) return std::unexpected(code.error());
    auto desktop_code = platform::shell::optional_arg<std::string>(call, "desktopCode");
    if (!desktop_code) return std::unexpected(desktop_code.error());
    auto state = platform::shell::arg<std::string>(call, "state");
    if (!state) return std::unexpected(state.error());
    auto oauth_state = platform::shell::optional_arg<std::string>(call, "oauthState");
    if (!oauth_state) return std::unexpected(oauth_state.error());
    auto redirect_uri = platform::shell::optional_arg<std::string>(call, "redirectUri");
    if (!redirect_uri) return std::unexpected(redirect_uri.error());
    return run_in_span(call, "handle_auth_callback",
                       handle_auth_callback(*bound->app, bound->service, std::move(*code), std::move(*desktop_code),
                                            std::move(*state), std::move(*oauth_state), std::move(*redirect_uri)));
}

CommandResult logout_command(Invocation &call) {
    auto bound = bind(call);
    if (!bound) return std::unexpected(bound.error());
    // This operation has no value, so a successful sign-out answers null, and the page learns the
    // new state from the event.
    return run_in_span(call, "logout", logout(*bound->app, bound->service));
}

}  // namespace auth::commands
