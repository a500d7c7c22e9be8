// The sign-out: locally at once and for good (a new, signed-out session
// generation, the dictionary back to the signed-out library, the pending
// browser sign-in dropped, the stored session deleted and the deletion
// flushed to disk, the signed-out state), then at the account service,
// whose failure is only logged and which a quit may cut short. The stored
// session is deleted whether or not the store has been opened: deleting
// needs no key, and a store waiting on its key may wait for long. Only the
// open store can read the session's token for the service, though.
//
// It owns nothing and waits for nothing an account call holds across the
// network: not the service's shared lock (a storage start-up queued on it
// waits for every call in flight), not the auth operation lock. What keeps
// the old session from coming back instead: every operation of the old
// generation fails at its next check, the store refuses a sign-in's write
// of an older generation under its own write lock (which the deletion takes
// too), and the stored session's rewrites change only a record that exists.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

namespace auth {
class AuthLifecycle;
}

namespace auth::service {

class Core;
class SignIn;

class SignOut {
public:
    SignOut(Core &core, SignIn &sign_in) : core_(core), sign_in_(sign_in) {}
    SignOut(const SignOut &) = delete;
    SignOut &operator=(const SignOut &) = delete;

    // Fails only with the deletion's storage failure or SUPERSEDED; the
    // session is signed out either way. `identifier`: the application's,
    // whose data folder holds the credentials file while no store is open.
    asio::awaitable<std::expected<void, std::string>> logout(std::string identifier);
    asio::awaitable<std::expected<void, std::string>> request_logout(std::string access_token);

private:
    AuthLifecycle &lifecycle() const;

    Core &core_;
    SignIn &sign_in_;
};

}  // namespace auth::service
