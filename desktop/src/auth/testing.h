// Seams for other areas' tests: a signed-in session without a credential
// store or a network, so that a test of a take, a cloud request or a sync
// can bind its work to an account. The shipped program calls none of them.
#pragma once

#include <optional>
#include <string>

namespace auth {
class AuthService;
}

namespace auth::testing {

// Opens a new generation with an authenticated state for `user_id` and
// clears the signed-out and token-rejected flags, as a completed sign-in
// does; until set_access_token, get_access_token answers no token.
void sign_in(AuthService &account, std::string user_id);
// The token get_access_token answers for the signed-in state while no
// credential store is installed.
void set_access_token(AuthService &account, std::optional<std::string> token);
// Opens a signed-out generation, as a sign-out does, and forgets the token.
void sign_out(AuthService &account);

}  // namespace auth::testing
