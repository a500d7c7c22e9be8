#include "commands/vocabulary_sync.h"

#include "vocabulary/mod.h"

namespace commands::vocabulary_sync {

AuthNamespace AUTH_NAMESPACE;
std::atomic<std::uint64_t> CANCEL_VERSION{0};

bool auth_changed(const quillory_contracts::AuthSnapshot &snapshot) {
    std::optional<std::pair<std::uint64_t, std::string>> next;
    if (snapshot.is_authenticated && snapshot.user) next.emplace(snapshot.session_generation, snapshot.user->id);
    std::lock_guard lock(AUTH_NAMESPACE.mutex);
    if (next == AUTH_NAMESPACE.current) return false;
    CANCEL_VERSION.fetch_add(1);
    (void)vocabulary::select_vocabulary_account(std::nullopt);
    AUTH_NAMESPACE.current = std::move(next);
    return true;
}

}  // namespace commands::vocabulary_sync
