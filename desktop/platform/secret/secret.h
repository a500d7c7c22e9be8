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
// pool. A daemon that is stopped or swapping answers nothing for as long as
// D-Bus lets a call wait (half a minute and more for one read), so every
// call takes a stop token: a stop request cancels what the call is waiting
// for and the call answers STOPPED_TEXT at once, as does every call made
// after it. A stopped call may still reach the daemon later; a write it
// carried then lands whole or not at all.
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform::secret {

inline constexpr std::string_view STOPPED_TEXT = "the credential store call was stopped";

// The secret stored for (service, account); none when the store holds no
// such entry. A failure text otherwise.
std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view account,
                                                            std::stop_token stop = {});

// Stores (or replaces) the secret of (service, account) in the default
// collection under `label`.
std::expected<void, std::string> write(std::string_view service, std::string_view account, std::string_view label,
                                       std::string_view secret, std::stop_token stop = {});

// Releases the connection and ends its thread; a later call opens a new
// one. The program calls it before it exits, once nothing can call any more.
void close();

}  // namespace platform::secret
