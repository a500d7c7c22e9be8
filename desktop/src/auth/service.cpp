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

asio::awaitable<std::expected<std::optional<RequestToken>, std::string>> AuthService::access_token_for_request() {
    auto current = lifecycle_->state.lock();
    if (current.poisoned()) co_return std::unexpected(std::string("Auth state unavailable"));
    if (!current->signed_in || current->token_rejected || !access_token_) co_return std::optional<RequestToken>();
    co_return RequestToken{*access_token_, current->generation};
}

asio::awaitable<std::expected<RequestSession, std::string>> AuthService::account_session_for_request() {
    auto token = co_await access_token_for_request();
    if (!token) co_return std::unexpected(token.error());
    if (!*token) co_return std::unexpected(std::string(SIGN_IN_FOR_POLISH));
    const AuthState state = get_state();
    if (state.status != "authenticated" || state.session_generation != (*token)->generation)
        co_return std::unexpected(std::string(SUPERSEDED));
    if (!state.user || state.user->id.empty()) co_return std::unexpected(std::string(SIGN_IN_FOR_POLISH));
    co_return RequestSession{std::move((*token)->token), AccountSession{state.user->id, guard(state.session_generation)}};
}

void AuthService::set_access_token(std::optional<std::string> token) {
    auto current = lifecycle_->state.lock();
    access_token_ = std::move(token);
}

void AuthService::sign_out() {
    auto current = lifecycle_->state.lock();
    user_.reset();
    access_token_.reset();
    current->signed_in = false;
    ++current->generation;
}

}  // namespace auth
