/*
 * Drives an account straight into a sign-in state through the service's shared parts. Moving the
 * lifecycle comes first, because the state written next carries the generation that step returns;
 * flags and token seed follow.
 */
#include "auth/testing.h"

#include "auth/service.h"
#include "auth/service/parts.h"

namespace auth::testing {

void sign_in(AuthService &account, std::string user_id) {
    service::Parts &parts = account.parts();
    const std::uint64_t generation = parts.core.lifecycle()->invalidate(false);
    {
        auto state = parts.core.write_state_blocking();
        AuthState signed_in;
        signed_in.status = AuthStatus::authenticated;
        signed_in.user = StoredUserData{std::move(user_id), {}, false, {}};
        signed_in.session_generation = generation;
        signed_in.state_revision = parts.core.next_revision();
        *state = std::move(signed_in);
    }
    {
        auto cell = parts.core.lifecycle()->counters.lock();
        cell->signed_out = false;
        cell->cached_token_rejected = false;
    }
    // Installs a seed that holds no token, which differs from sign_out: that one stores nullopt
    // and so leaves no seed at all.
    parts.tokens.set_seed(service::Tokens::Seed{});
}

void set_access_token(AuthService &account, std::optional<std::string> token) {
    account.parts().tokens.set_seed(service::Tokens::Seed{std::move(token)});
}

void sign_out(AuthService &account) {
    account.parts().core.lifecycle()->invalidate(true);
    account.parts().tokens.set_seed(std::nullopt);
}

}  // namespace auth::testing
