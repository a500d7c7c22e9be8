// Sign-in callback URLs ("quillory://auth/callback?…"), from a deep link
// or rebuilt from the loopback listener's request target.
#pragma once

#include "auth/service/loopback.h"

#include <optional>
#include <string_view>

namespace auth::commands {

inline constexpr std::size_t MAX_CALLBACK_URL_BYTES = 8192;

// None unless the text is a callback URL of scheme "quillory" or
// "quillory-dev", host "auth", path "/callback", without credentials, port
// or fragment, whose known query keys each appear at most once with a
// non-empty value and whose codes are complete.
std::optional<AuthCallbackParams> parse_auth_callback_url(std::string_view url);

}  // namespace auth::commands
