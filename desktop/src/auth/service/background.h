// The background token refresh: one task for the life of the program that
// refreshes an access token about to expire, retries a session the service
// marked expired while a refresh credential is still stored, backs off after
// failures, and after six authentication failures in a row clears the
// refresh credential for good so the account service is not hammered with a
// credential it keeps refusing.
//
// Each check holds the read side of the shared service's lock across the
// refresh, network included; waits run on the service's monotonic clock and
// notice a wall-clock jump within 5 s.
#pragma once

#include "auth/service/state.h"
#include "platform/runtime/runtime.h"

#include <memory>

namespace auth {
class SharedAuthService;
}

namespace auth::service {

// Spawns the task on the process runtime and returns at once; `announce`
// hears every state a check ends in. The program never stops it; tests
// abort it through the handle.
platform::runtime::JoinHandle<void> start_background_refresh(const std::shared_ptr<SharedAuthService> &service,
                                                             StateListener announce);

}  // namespace auth::service
