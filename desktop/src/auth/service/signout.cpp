#include "auth/service/signout.h"

#include "auth/service/core.h"
#include "auth/service/policy.h"
#include "auth/service/signin.h"
#include "platform/log/log.h"
#include "vocabulary/mod.h"

// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace auth::service {

AuthLifecycle &SignOut::lifecycle() const { return *core_.lifecycle(); }

// ---- logout ---------------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> SignOut::logout() {
    const std::uint64_t generation = lifecycle().invalidate(true);
    (void)vocabulary::select_vocabulary_account(std::nullopt);
    sign_in_.cancel_loopback_callback();

    std::optional<std::string> token;
    std::optional<std::string> deletion_failure;
    {
        auto operation = co_await lifecycle().begin_generation(generation);
        if (!operation) {
            co_await forget_superseded_session();
            co_return std::unexpected(std::move(operation.error()));
        }
        co_await sign_in_.forget_pending_auth_flow();
        if (auto storage = co_await core_.storage()) {
            auto stored = co_await core_.read_credentials(storage);
            if (stored && *stored) token = (*stored)->access_token;
            auto clearing = on_blocking_pool([storage] { return storage->clear_credentials(); });
            auto cleared = co_await clearing.join();
            if (!cleared)
                deletion_failure = StorageError{"Credential delete task failed: " + cleared.error()}.to_string();
            else if (!*cleared)
                deletion_failure = cleared->error().to_string();
        }
        AuthState signed_out = signed_out_state(generation);
        if (auto written = co_await core_.set_state(*operation, std::move(signed_out)); !written)
            co_return std::unexpected(std::move(written.error()));
    }
    if (token && !token->empty()) {
        if (auto sent = co_await request_logout(*token); !sent)
            platform::log::info(LOG_TARGET, "Server logout failed: {}", sent.error());
    }
    if (deletion_failure) co_return std::unexpected(std::move(*deletion_failure));
    co_return std::expected<void, std::string>();
}

asio::awaitable<void> SignOut::forget_superseded_session() {
    // Overtaken before it could delete anything: unless a sign-in has
    // completed since, the session the user left must still not come back
    // at the next start. The fingerprint stays: a sign-in in flight may
    // already have sent it.
    auto held = co_await lifecycle().hold();
    if (!lifecycle().is_signed_out()) co_return;
    auto storage = co_await core_.storage();
    if (!storage) co_return;
    auto clearing = on_blocking_pool([storage] {
        return storage->update_credentials_if_present([](StoredCredentials &c) {
            c.access_token.clear();
            c.encrypted_refresh_token.clear();
            c.token_expiry_ms = 0;
            c.user = StoredUserData{};
        });
    });
    auto cleared = co_await clearing.join();
    if (!cleared)
        platform::log::warn(LOG_TARGET, "Could not clear the session of an overtaken sign-out: {}", cleared.error());
    else if (!*cleared)
        policy::log_persist_failure("Could not clear the session of an overtaken sign-out", cleared->error());
}

asio::awaitable<std::expected<void, std::string>> SignOut::request_logout(std::string access_token) {
    const std::string url = core_.api_base_url() + "/auth/logout";
    Call call{.method = "POST",
              .url = url,
              .build =
                  [url, access_token] {
                      auto request = platform::http::Request::get(url);
                      request.method = "POST";
                      request.bearer_token = access_token;
                      return request;
                  },
              .retry = RetryMode::Once};
    auto sent = co_await core_.transport().send_with_transport_retry(std::move(call));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    const int status = sent->head.status;
    if (status >= 200 && status <= 299) co_return std::expected<void, std::string>();
    auto text = co_await sent->response.read_all();
    co_return std::unexpected("Logout failed: " +
                              policy::extract_api_error_message(text ? std::string_view(*text) : std::string_view()));
}

}  // namespace auth::service
