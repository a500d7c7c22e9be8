// The desktop's credential store (the Secret Service over D-Bus, through
// libsecret), reduced to what the program needs: one text secret per
// (service, account) pair.
//
// Reading tells a missing entry apart from every other failure. Nothing here
// ever waits on an unlock prompt: a locked store answers a failure, as an
// absent one does, and the user unlocks it in the desktop's own way.
// Calls block on D-Bus; run them on the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::secret {

// The secret stored for (service, account); none when the store holds no
// such entry. A failure text otherwise.
std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view account);

// Stores (or replaces) the secret of (service, account) in the default
// collection under `label`.
std::expected<void, std::string> write(std::string_view service, std::string_view account, std::string_view label,
                                       std::string_view secret);

}  // namespace platform::secret
