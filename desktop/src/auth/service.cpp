#include "auth/service.h"

#include "auth/service/background.h"
#include "auth/service/parts.h"

namespace auth {

AuthService::AuthService(std::string api_base_url, std::string web_base_url, AuthServiceOptions options)
    : parts_(std::make_unique<service::Parts>(std::move(api_base_url), std::move(web_base_url), std::move(options))) {}

AuthService::~AuthService() = default;

const std::string &AuthService::api_base_url() const { return parts_->core.api_base_url(); }
const std::string &AuthService::web_base_url() const { return parts_->core.web_base_url(); }
const std::shared_ptr<AuthLifecycle> &AuthService::lifecycle() const { return parts_->core.lifecycle(); }
AuthGenerationGuard AuthService::guard(std::uint64_t generation) const { return parts_->core.guard(generation); }
AuthState AuthService::get_state() const { return parts_->core.get_state(); }

// The coroutines below are the parts' own: each call hands back the part's
// task unstarted, with its arguments already moved into it.

asio::awaitable<std::expected<std::optional<std::string>, std::string>> AuthService::get_access_token() {
    return parts_->tokens.get_access_token();
}

asio::awaitable<std::expected<std::optional<RequestToken>, std::string>> AuthService::access_token_for_request() {
    return parts_->tokens.access_token_for_request();
}

asio::awaitable<std::expected<RequestSession, std::string>> AuthService::account_session_for_request() {
    return parts_->tokens.account_session_for_request();
}

std::expected<AccountSession, std::string> AuthService::account_session_for_local_operation() {
    return parts_->tokens.account_session_for_local_operation();
}

std::expected<AccountSession, std::string> AuthService::recording_session() {
    return parts_->tokens.recording_session();
}

asio::awaitable<std::expected<void, std::string>> AuthService::reject_access_token_inner(std::uint64_t generation) {
    return parts_->tokens.reject_access_token_inner(generation);
}

asio::awaitable<std::expected<void, std::string>> AuthService::initialize(std::string identifier) {
    return parts_->restore.initialize(std::move(identifier));
}

asio::awaitable<std::expected<bool, std::string>> AuthService::check_session(std::optional<std::uint64_t> asked_in) {
    return parts_->restore.check_session(asked_in);
}

asio::awaitable<std::expected<AuthState, std::string>> AuthService::refresh_tokens(
    std::optional<std::uint64_t> asked_in) {
    return parts_->tokens.refresh_tokens(asked_in);
}

asio::awaitable<std::expected<std::string, std::string>> AuthService::start_web_login(platform::shell::Shell &app,
                                                                                      std::string redirect_uri,
                                                                                      StateListener announce) {
    return parts_->sign_in.start_web_login(app, std::move(redirect_uri), std::move(announce));
}

asio::awaitable<std::expected<AuthState, std::string>> AuthService::handle_auth_callback(
    std::optional<std::string> code, std::optional<std::string> desktop_code, std::string state,
    std::optional<std::string> oauth_state, std::optional<std::string> redirect_uri,
    std::optional<std::uint64_t> asked_in) {
    return parts_->sign_in.handle_auth_callback(std::move(code), std::move(desktop_code), std::move(state),
                                                std::move(oauth_state), std::move(redirect_uri), asked_in);
}

asio::awaitable<std::expected<void, std::string>> AuthService::logout(std::string identifier) {
    return parts_->sign_out.logout(std::move(identifier));
}

void AuthService::cancel_loopback_callback() { parts_->sign_in.cancel_loopback_callback(); }

platform::runtime::JoinHandle<void> AuthService::start_background_refresh(
    const std::shared_ptr<SharedAuthService> &service, StateListener announce) {
    return service::start_background_refresh(service, std::move(announce));
}

}  // namespace auth
