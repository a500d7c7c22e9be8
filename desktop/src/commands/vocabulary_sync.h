// Dictionary sync, as far as the account-state event needs it: following
// the signed-in account, so a changed account stops running syncs and falls
// back to the local (signed-out) dictionary before the page hears of it.
#pragma once

#include "contracts/account.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace commands::vocabulary_sync {

// The signed-in namespace (session generation, user id) last seen.
struct AuthNamespace {
    std::mutex mutex;
    std::optional<std::pair<std::uint64_t, std::string>> current;
};
extern AuthNamespace AUTH_NAMESPACE;
// Moves whenever the namespace changes; a running sync stops when it moved.
extern std::atomic<std::uint64_t> CANCEL_VERSION;

// True when the snapshot's namespace differs from the remembered one: syncs
// are cancelled and the local library made active. Never fails.
bool auth_changed(const quillory_contracts::AuthSnapshot &snapshot);

}  // namespace commands::vocabulary_sync
