// The sign-out: locally at once and for good (a new, signed-out session
// generation before anything is awaited, the dictionary back to the
// signed-out library, the pending browser sign-in dropped, the stored
// session deleted), then at the account service, whose failure is only
// logged.
//
// It owns nothing; it runs as one auth operation of the generation it
// opened. A sign-out overtaken by a later session change before it could
// delete anything still empties the stored session, under the operation
// lock, unless a sign-in has completed since.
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
    // session is signed out either way.
    asio::awaitable<std::expected<void, std::string>> logout();
    asio::awaitable<std::expected<void, std::string>> request_logout(std::string access_token);

private:
    AuthLifecycle &lifecycle() const;
    // A sign-out overtaken before its own deletion: empties the stored
    // session unless a sign-in has completed since.
    asio::awaitable<void> forget_superseded_session();

    Core &core_;
    SignIn &sign_in_;
};

}  // namespace auth::service
