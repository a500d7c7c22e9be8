// The session state record of the account service: one current view of
// the signed-in session, handed out as whole copies only.
#pragma once

#include "auth/storage.h"
#include "contracts/account.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace auth {

using quillory_contracts::AuthStatus;

struct AuthState {
    AuthStatus status = AuthStatus::idle;
    std::optional<StoredUserData> user;
    std::optional<std::string> error;
    std::optional<std::int64_t> token_expiry_ms;  // epoch milliseconds
    bool has_refresh_token = false;
    // The generation of the operation that wrote this state.
    std::uint64_t session_generation = 0;
    // Given by set_state; what a caller puts here is overwritten.
    std::uint64_t state_revision = 0;

    bool operator==(const AuthState &) const = default;
};

// Told of each state the service's own tasks arrive at (a background
// refresh, a browser sign-in completed on the loopback listener), which no
// command answers: the program announces it to the page and the
// subsystems that follow the account.
using StateListener = std::function<void(const AuthState &)>;

}  // namespace auth
