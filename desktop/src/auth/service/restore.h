// The saved session across starts: the storage start-up that opens the
// encrypted credential store once (its key from the desktop's credential
// store), and the restore that reads the stored session and confirms it at
// the account service, refreshes it, or classifies why it cannot be used.
//
// It owns the key loader only; the storage slot and the state are the
// core's (core.h), the refresh and the expiry of a refused token the
// tokens part's (tokens.h).
//
// Locks: the program's shared lock is held by the caller, its write side
// for the storage start-up. Both run as one auth operation; the restore
// marks the state "loading" under the state lock before it reads the
// store, and the storage start-up fills the slot only once the key is in.
//
// What a caller may rely on: a storage start-up that fails leaves the slot
// empty and may be tried again; one that succeeded is never redone. A
// restore answers true only when it ended signed in; a network failure
// keeps the stored session for a later try.
#pragma once

#include "auth/service/options.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace auth {

class AuthLifecycle;
class AuthOperation;
struct AuthMeResponse;

}  // namespace auth

namespace auth::service {

class Core;
class Tokens;

class Restore {
public:
    Restore(Core &core, Tokens &tokens, StorageKeyLoader key_loader)
        : core_(core), tokens_(tokens), key_loader_(std::move(key_loader)) {}
    Restore(const Restore &) = delete;
    Restore &operator=(const Restore &) = delete;

    // Opens the credential store of the application `identifier` once; later
    // calls leave it as it is.
    asio::awaitable<std::expected<void, std::string>> initialize(std::string identifier);
    // True when the restore ended signed in. `asked_in`: the generation the
    // caller was asked in (none: the current one); a session change since
    // supersedes it.
    asio::awaitable<std::expected<bool, std::string>> check_session(std::optional<std::uint64_t> asked_in);
    asio::awaitable<std::expected<bool, std::string>> check_session_inner(const AuthOperation &operation);
    // The user of a stored token at "/auth/me"; a refusal as the AuthFailure
    // envelope of its status.
    asio::awaitable<std::expected<AuthMeResponse, std::string>> request_auth_me(std::string access_token);

private:
    AuthLifecycle &lifecycle() const;

    Core &core_;
    Tokens &tokens_;
    StorageKeyLoader key_loader_;
};

}  // namespace auth::service
