// The desktop's credential store (the Secret Service over D-Bus, through
// libsecret), reduced to what the program needs: one text secret per
// (service, account) pair.
//
// One connection serves the whole program, owned by a thread of its own
// that makes every call and hears every signal of it: libsecret's objects
// answer D-Bus signals on the context they were made on, so an object used
// or dropped on some other thread would meet a signal on a half-freed
// object. Collections are never loaded; nothing outside the owner thread
// ever sees a libsecret object.
//
// Reading tells a missing entry apart from every other failure. Nothing here
// ever waits on an unlock prompt: a locked store answers a failure, as an
// absent one does, and the user unlocks it in the desktop's own way.
// Calls block until the owner thread has answered; run them on the blocking
// pool.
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

// Releases the connection and ends its thread; a later call opens a new
// one. The program calls it before it exits, once nothing can call any more.
void close();

}  // namespace platform::secret
