// The account service's parts behind its façade (auth/service.h), one per
// job, all sharing the core. The account code's own tasks (the loopback
// flow task, the background refresh) and the account tests reach a part
// through AuthService::parts(); other subsystems use the façade.
//
// The parts are made and destroyed with the service, in this order and its
// reverse; each holds references to the ones before it.
#pragma once

#include "auth/service/core.h"
#include "auth/service/options.h"
#include "auth/service/restore.h"
#include "auth/service/signin.h"
#include "auth/service/signout.h"
#include "auth/service/tokens.h"

#include <string>

namespace auth::service {

struct Parts {
    Parts(std::string api_base_url, std::string web_base_url, AuthServiceOptions options)
        : core(std::move(api_base_url), std::move(web_base_url), options.monotonic, options.wall,
               std::move(options.client)),
          restore(core, tokens, std::move(options.key_loader)) {}

    Core core;
    // The session and its tokens: refresh, bindings, rejection.
    Tokens tokens{core};
    // Storage start-up and the restore of a saved session.
    Restore restore;
    // The browser sign-in and its completion.
    SignIn sign_in{core};
    SignOut sign_out{core, sign_in};
};

}  // namespace auth::service
