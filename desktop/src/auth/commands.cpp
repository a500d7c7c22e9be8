#include "auth/commands.h"

#include "commands/vocabulary_sync.h"
#include "observability/reports.h"
#include "platform/crash/client.h"
#include "platform/json/record.h"
#include "platform/log/log.h"
#include "platform/shell/shell.h"

namespace auth::commands {

namespace {
constexpr std::string_view TARGET = "quillory_desktop_lib::auth::commands";
using quillory_contracts::AuthSnapshot;
using quillory_contracts::AuthStatus;
}  // namespace

namespace emit_auth_state_changed_state {
LastEmitted LAST_EMITTED;
}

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

void configure_auth_scope(const AuthSnapshot &snapshot) {
    if (!platform::crash::is_enabled()) return;
    platform::crash::configure_scope([&](platform::crash::Scope &scope) {
        if (snapshot.is_authenticated) {
            if (snapshot.user) {
                platform::crash::User user;
                user.id = snapshot.user->id;
                scope.set_user(std::move(user));
            } else {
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
            case AuthStatus::idle:
            case AuthStatus::authenticated:
            case AuthStatus::unauthenticated: break;
        }
        scope.set_tag("auth.status", std::string(status));
    });
}

void emit_auth_state_changed(platform::shell::Shell &app, const AuthSnapshot &snapshot) {
    auto &last = emit_auth_state_changed_state::LAST_EMITTED;
    std::lock_guard held(last.mutex);
    const std::pair pair{snapshot.session_generation, snapshot.state_revision};
    if (pair < last.pair) return;
    last.pair = pair;

    // Native listeners of the account event must find the dictionary
    // already switched.
    if (::commands::vocabulary_sync::auth_changed(snapshot)) {
        (void)app.emit("vocabulary-changed", nlohmann::json{{"libraryChanged", true}, {"libraryId", "local"}});
        (void)app.emit("vocabulary-sync-changed", nullptr);
    }
    configure_auth_scope(snapshot);

    auto emitted = app.emit(AUTH_STATE_CHANGED, nlohmann::json::parse(platform::json::ipc_body(snapshot)));
    if (!emitted) {
        platform::log::error(TARGET, "Failed to emit auth state changed event: {}", emitted.error());
        observability::capture_err("Failed to emit " + std::string(AUTH_STATE_CHANGED) + ": " + emitted.error(), "auth",
                                   {{"event", std::string(AUTH_STATE_CHANGED)}});
    }
}

}  // namespace auth::commands
