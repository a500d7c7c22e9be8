// The sign-in state of a browser sign-in: an unguessable value the browser
// carries out and back, so a callback proves it belongs to this sign-in.
#pragma once

#include <string>

namespace auth::pkce {

// 16 random bytes in URL-safe Base64 without fill: 22 characters, none of
// which needs escaping in a URL.
std::string generate_state();

}  // namespace auth::pkce
