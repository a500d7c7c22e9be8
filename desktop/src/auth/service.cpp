#include "auth/service.h"

namespace auth {

void AuthService::start_background_refresh(const std::shared_ptr<SharedAuthService> &, platform::shell::Shell &) {}

std::uint64_t AuthLifecycle::generation() { return state.lock()->generation; }

std::expected<void, std::string> AuthLifecycle::commit(std::uint64_t generation, const std::function<void()> &action) {
    auto current = state.lock();
    if (current.poisoned()) return std::unexpected(std::string("Auth state unavailable"));
    if (current->generation != generation || !current->signed_in || current->token_rejected)
        return std::unexpected(std::string(SUPERSEDED));
    if (action) action();
    return {};
}

std::expected<void, std::string> AuthGenerationGuard::commit(const std::function<void()> &action) const {
    return lifecycle_->commit(generation_, action);
}

AuthState AuthService::get_state() {
    auto current = lifecycle_->state.lock();
    AuthState state;
    state.session_generation = current->generation;
    if (current->signed_in) {
        state.status = "authenticated";
        state.user = user_;
    }
    return state;
}

void AuthService::sign_in(std::string user_id) {
    auto current = lifecycle_->state.lock();
    user_ = AuthUser{std::move(user_id)};
    current->signed_in = true;
    current->token_rejected = false;
    ++current->generation;
}

void AuthService::sign_out() {
    auto current = lifecycle_->state.lock();
    user_.reset();
    current->signed_in = false;
    ++current->generation;
}

}  // namespace auth
