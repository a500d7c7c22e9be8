// The account-state event "auth-state-changed": the snapshot the page and
// native listeners receive after every change of the session, delivered in
// (session generation, state revision) order, after the dictionary sync has
// been told of an account change.
#pragma once

#include "auth/service.h"
#include "contracts/account.h"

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

// The crash reporter's user and "auth.status" tag for the snapshot; nothing
// while crash reporting is inactive.
void configure_auth_scope(const quillory_contracts::AuthSnapshot &snapshot);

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
