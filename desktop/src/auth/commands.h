// The seven account commands of the page (sign-in, callback, restore,
// storage start-up, refresh, state, logout) and the account-state event
// "auth-state-changed": the snapshot the page and native listeners receive
// after every change of the session, delivered in (session generation,
// state revision) order, after the dictionary sync has been told of an
// account change.
#pragma once

#include "auth/account_session.h"
#include "auth/callback_url.h"
#include "auth/service/state.h"
#include "contracts/account.h"
#include "platform/shell/invocation.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

namespace platform::shell {
class Shell;
}

namespace auth::commands {

inline constexpr std::string_view AUTH_STATE_CHANGED = "auth-state-changed";

quillory_contracts::AuthSnapshot snapshot_from_state(const AuthState &state);

// Drops a snapshot older than the last one let through; otherwise tells
// the dictionary sync (and, for a changed account, the page's dictionary
// listeners first), keeps the crash reporter's scope in step and emits.
// Never fails; a failed emission is logged and reported.
void emit_auth_state_changed(platform::shell::Shell &app, const quillory_contracts::AuthSnapshot &snapshot);

// What the account service's own tasks (the background refresh, a sign-in
// completed on the loopback listener) announce a new state through: its
// snapshot emitted as above.
StateListener announce_to(platform::shell::Shell &app);

// The crash reporter's user and "auth.status" tag for the snapshot; nothing
// while crash reporting is inactive.
void configure_auth_scope(const quillory_contracts::AuthSnapshot &snapshot);

// ---- the commands' operations --------------------------------------------------
// Each holds the account service's shared lock for its whole run (the
// write side for init_auth, the read side for the others) but logout, which
// takes none: a sign-out waits for nothing. check_session, refresh_tokens
// and handle_auth_callback run in the generation they were asked in.

using Shared = std::shared_ptr<SharedAuthService>;

asio::awaitable<std::expected<void, std::string>> init_auth(platform::shell::Shell &app, Shared service);
asio::awaitable<std::expected<quillory_contracts::AuthSnapshot, std::string>> check_session(
    platform::shell::Shell &app, Shared service);
asio::awaitable<std::expected<quillory_contracts::AuthSnapshot, std::string>> refresh_tokens(
    platform::shell::Shell &app, Shared service);
asio::awaitable<std::expected<quillory_contracts::AuthSnapshot, std::string>> get_auth_state(Shared service);
asio::awaitable<std::expected<std::string, std::string>> start_web_login(platform::shell::Shell &app, Shared service,
                                                                         std::string redirect_uri);
asio::awaitable<std::expected<quillory_contracts::AuthSnapshot, std::string>> handle_auth_callback(
    platform::shell::Shell &app, Shared service, std::optional<std::string> code,
    std::optional<std::string> desktop_code, std::string state, std::optional<std::string> oauth_state,
    std::optional<std::string> redirect_uri);
asio::awaitable<std::expected<void, std::string>> logout(platform::shell::Shell &app, Shared service);

// ---- the IPC bindings ----------------------------------------------------------
// Arguments decoded, the operation run in its command span, a failure
// answered as the page's NativeError.

platform::shell::CommandResult check_session_command(platform::shell::Invocation &call);
platform::shell::CommandResult init_auth_command(platform::shell::Invocation &call);
platform::shell::CommandResult refresh_tokens_command(platform::shell::Invocation &call);
platform::shell::CommandResult get_auth_state_command(platform::shell::Invocation &call);
platform::shell::CommandResult start_web_login_command(platform::shell::Invocation &call);
platform::shell::CommandResult handle_auth_callback_command(platform::shell::Invocation &call);
platform::shell::CommandResult logout_command(platform::shell::Invocation &call);

namespace emit_auth_state_changed_state {
// The (generation, revision) of the last snapshot let through; the
// outermost lock of an emission, never reset.
struct LastEmitted {
    std::mutex mutex;
    std::pair<std::uint64_t, std::uint64_t> pair{0, 0};
};
extern LastEmitted LAST_EMITTED;
}  // namespace emit_auth_state_changed_state

}  // namespace auth::commands
