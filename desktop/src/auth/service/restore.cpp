// The saved session across starts: opening the credential store once and
// restoring the stored session (confirmed, refreshed or classified).
#include "auth/service/restore.h"

#include "auth/errors.h"
#include "auth/key_storage.h"
#include "auth/service/core.h"
#include "auth/service/policy.h"
#include "auth/service/records.h"
#include "auth/service/tokens.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/util/text.h"

// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace auth::service {

namespace {

constexpr std::string_view INVALID_STORE_TEXT = "Stored credentials are invalid. Please sign in again.";
constexpr std::string_view UNREACHABLE_TEXT =
    "Can't reach Tandrel. Check your connection; Quillory will retry automatically.";

AuthState invalid_store_shape(std::uint64_t generation) {
    AuthState state;
    state.status = AuthStatus::session_expired;
    state.error = std::string(INVALID_STORE_TEXT);
    state.session_generation = generation;
    return state;
}

AuthState restored_shape(const StoredCredentials &stored, std::uint64_t generation) {
    AuthState state;
    state.status = AuthStatus::authenticated;
    state.user = stored.user;
    state.token_expiry_ms = stored.token_expiry_ms;
    state.has_refresh_token = !stored.encrypted_refresh_token.empty();
    state.session_generation = generation;
    return state;
}

AuthState expired_shape(const StoredCredentials &stored, std::string message, std::uint64_t generation) {
    AuthState state;
    state.status = AuthStatus::session_expired;
    state.user = stored.user;
    state.has_refresh_token = !stored.encrypted_refresh_token.empty();
    state.error = std::move(message);
    state.session_generation = generation;
    return state;
}

// Writes one of the restore's shapes (callers name the shape first: g++ 12
// mishandles temporaries in an awaited expression); answers `restored` once it is written.
asio::awaitable<std::expected<bool, std::string>> write_shape(Core &core, const AuthOperation &operation,
                                                              AuthState shape, bool restored) {
    auto written = co_await core.set_state(operation, std::move(shape));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return restored;
}

}  // namespace

AuthLifecycle &Restore::lifecycle() const { return *core_.lifecycle(); }

// ---- storage start-up -----------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> Restore::initialize(std::string identifier) {
    auto operation = co_await lifecycle().begin();
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    if (auto client = core_.transport().available(); !client) co_return client;
    if (co_await core_.storage()) co_return std::expected<void, std::string>();

    auto folder = storage::local_data_folder(identifier);
    if (!folder) co_return std::unexpected("Failed to create storage: " + StorageError{folder.error()}.to_string());
    auto created = SecureStorage::create(*folder);
    if (!created) co_return std::unexpected("Failed to create storage: " + created.error().to_string());
    std::shared_ptr<SecureStorage> storage = std::move(*created);

    // The credential store answers over D-Bus and the key files are read
    // from disk: both block. A store that does not answer must not hold a
    // quit: the runtime's stop request ends the load as a failure.
    auto loading = on_blocking_pool([loader = key_loader_, folder = *folder, identifier,
                                     stop = platform::runtime::process_runtime().stop_token()] {
        if (loader) return loader(folder, identifier);
        return key_storage::load_or_create_storage_key(folder, identifier, stop);
    });
    auto loaded = co_await loading.join();
    if (!loaded) co_return std::unexpected("Failed to load secure storage key: " + loaded.error());
    if (!*loaded) co_return std::unexpected("Failed to load secure storage key: " + loaded->error());
    if (auto installed = storage->install_key(**loaded); !installed)
        co_return std::unexpected("Failed to initialize storage: " + installed.error().to_string());
    co_await core_.install_storage(std::move(storage));
    co_return std::expected<void, std::string>();
}

// ---- restore --------------------------------------------------------------------

asio::awaitable<std::expected<bool, std::string>> Restore::check_session(std::optional<std::uint64_t> asked_in) {
    auto operation = co_await lifecycle().begin_generation(asked_in.value_or(lifecycle().generation()));
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    auto restored = co_await check_session_inner(*operation);
    if (auto current = operation->ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    co_return restored;
}

asio::awaitable<std::expected<bool, std::string>> Restore::check_session_inner(const AuthOperation &operation) {
    const std::uint64_t generation = operation.generation();
    if (lifecycle().is_signed_out()) co_return false;
    if (lifecycle().generation() != generation) co_return fail(SUPERSEDED);
    {
        auto state = co_await core_.write_state();
        if (lifecycle().generation() != generation) co_return fail(SUPERSEDED);
        // Expired without a refresh credential in this generation: nothing
        // a new read of the store could change.
        if (state->session_generation == generation && state->status == AuthStatus::session_expired &&
            !state->has_refresh_token)
            co_return false;
        state->state_revision = core_.next_revision();
        state->status = AuthStatus::loading;
        state->session_generation = generation;
    }

    auto storage = co_await core_.storage();
    if (!storage) co_return fail(storage::NOT_INITIALIZED_TEXT);

    auto stored = co_await core_.read_credentials(storage);
    if (!stored) {
        const std::string text = stored.error().to_string();
        platform::log::error(LOG_TARGET, "Failed to load credentials: {}", text);
        const std::string lower = platform::util::ascii_lower(text);
        const bool invalid = lower.find("could not be decrypted") != std::string::npos ||
                             lower.find("failed to parse storage") != std::string::npos ||
                             lower.find("failed to decode") != std::string::npos;
        AuthState shape = invalid ? invalid_store_shape(generation) : signed_out_state(generation);
        co_return co_await write_shape(core_, operation, std::move(shape), false);
    }
    if (!*stored || (*stored)->access_token.empty()) {
        AuthState shape = signed_out_state(generation);
        co_return co_await write_shape(core_, operation, std::move(shape), false);
    }
    const StoredCredentials credentials = std::move(**stored);
    const bool has_refresh = !credentials.encrypted_refresh_token.empty();

    if (credentials.token_expiry_ms > core_.now_epoch_ms()) {
        auto confirmed = co_await request_auth_me(credentials.access_token);
        if (confirmed || !policy::is_unauthorized_error(confirmed.error())) {
            if (!confirmed)
                platform::log::info(LOG_TARGET, "Could not confirm the stored session; keeping it: {}", confirmed.error());
            AuthState shape = restored_shape(credentials, generation);
            co_return co_await write_shape(core_, operation, std::move(shape), true);
        }
        if (auto rejected = co_await tokens_.reject_credentials(operation, storage, credentials); !rejected)
            co_return std::unexpected(std::move(rejected.error()));
        if (!has_refresh) co_return false;
        auto refreshed = co_await tokens_.refresh_tokens_inner(operation);
        if (refreshed) co_return true;
        if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
        co_return false;
    }

    std::string message(SESSION_EXPIRED_TEXT);
    if (has_refresh) {
        auto refreshed = co_await tokens_.refresh_tokens_inner(operation);
        if (refreshed) co_return true;
        const std::string &failure = refreshed.error();
        platform::log::info(LOG_TARGET, "Token refresh failed during session restore: {}", failure);
        if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
        if (policy::is_terminal_refresh_revocation(failure)) co_return false;
        if (auto envelope = AuthFailure::decode(failure); envelope && !envelope->status)
            message = std::string(UNREACHABLE_TEXT);
    }
    AuthState shape = expired_shape(credentials, std::move(message), generation);
    co_return co_await write_shape(core_, operation, std::move(shape), false);
}

// ---- the user of a stored token ----------------------------------------------------

asio::awaitable<std::expected<AuthMeResponse, std::string>> Restore::request_auth_me(std::string access_token) {
    const std::string url = core_.api_base_url() + "/auth/me";
    Call call{.method = "GET",
              .url = url,
              .build =
                  [url, access_token] {
                      auto request = platform::http::Request::get(url);
                      request.bearer_token = access_token;
                      return request;
                  },
              .retry = RetryMode::AnyButTimeout};
    auto sent = co_await core_.transport().send_with_transport_retry(std::move(call));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    const int status = sent->head.status;
    auto text = co_await sent->response.read_all();
    if (status >= 200 && status <= 299) {
        if (!text) co_return std::unexpected("Failed to parse /auth/me response: " + std::string(RESPONSE_BODY_FAILED));
        auto reply = read_reply<AuthMeResponse>(*text);
        if (!reply) co_return std::unexpected("Failed to parse /auth/me response: " + std::string(reply.error().code));
        co_return std::move(*reply);
    }
    const policy::ApiErrorDetails details =
        policy::extract_api_error_details(text ? std::string_view(*text) : std::string_view());
    co_return std::unexpected(AuthFailure::encode(AuthFailure::http(static_cast<std::uint16_t>(status), details.code)));
}

}  // namespace auth::service
