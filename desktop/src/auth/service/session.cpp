// The saved session across starts: opening the credential store once,
// restoring the stored session (confirmed, refreshed or classified), and
// signing out, locally at once and for good, then at the account service.
#include "auth/key_storage.h"
#include "auth/service.h"
#include "auth/service/policy.h"
#include "observability/app_headers.h"
#include "observability/http.h"
#include "platform/log/log.h"
#include "platform/util/text.h"
#include "vocabulary/mod.h"

// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace auth {

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::auth::service";
constexpr std::string_view INVALID_STORE_TEXT = "Stored credentials are invalid. Please sign in again.";
constexpr std::string_view UNREACHABLE_TEXT =
    "Can't reach Tandrel. Check your connection; Quillory will retry automatically.";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

template <class F>
platform::runtime::JoinHandle<std::invoke_result_t<F>> on_blocking_pool(F work) {
    return platform::runtime::spawn_blocking(platform::runtime::process_runtime(), std::move(work));
}

AuthState signed_out_shape(std::uint64_t generation) {
    AuthState state;
    state.status = AuthStatus::unauthenticated;
    state.session_generation = generation;
    return state;
}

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
asio::awaitable<std::expected<bool, std::string>> write_shape(AuthService &service, const AuthOperation &operation,
                                                              AuthState shape, bool restored) {
    auto written = co_await service.set_state(operation, std::move(shape));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return restored;
}

}  // namespace

// ---- storage start-up -----------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> AuthService::initialize(std::string identifier) {
    auto operation = co_await lifecycle_->begin();
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    if (!client_) co_return std::unexpected(client_.error());
    if (co_await this->storage()) co_return std::expected<void, std::string>();

    auto folder = storage::local_data_folder(identifier);
    if (!folder) co_return std::unexpected("Failed to create storage: " + StorageError{folder.error()}.to_string());
    auto created = SecureStorage::create(*folder);
    if (!created) co_return std::unexpected("Failed to create storage: " + created.error().to_string());
    std::shared_ptr<SecureStorage> storage = std::move(*created);

    // The credential store answers over D-Bus and the key files are read
    // from disk: both block.
    auto loading = on_blocking_pool([loader = key_loader_, folder = *folder, identifier] {
        if (loader) return loader(folder, identifier);
        return key_storage::load_or_create_storage_key(folder, identifier);
    });
    auto loaded = co_await loading.join();
    if (!loaded) co_return std::unexpected("Failed to load secure storage key: " + loaded.error());
    if (!*loaded) co_return std::unexpected("Failed to load secure storage key: " + loaded->error());
    if (auto installed = storage->install_key(**loaded); !installed)
        co_return std::unexpected("Failed to initialize storage: " + installed.error().to_string());
    co_await install_storage(std::move(storage));
    co_return std::expected<void, std::string>();
}

// ---- restore --------------------------------------------------------------------

asio::awaitable<std::expected<bool, std::string>> AuthService::check_session() {
    auto operation = co_await lifecycle_->begin();
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    auto restored = co_await check_session_inner(*operation);
    if (auto current = operation->ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    co_return restored;
}

asio::awaitable<std::expected<bool, std::string>> AuthService::check_session_inner(const AuthOperation &operation) {
    const std::uint64_t generation = operation.generation();
    if (lifecycle_->is_signed_out()) co_return false;
    if (lifecycle_->generation() != generation) co_return fail(SUPERSEDED);
    {
        auto state = co_await state_.async_write();
        if (lifecycle_->generation() != generation) co_return fail(SUPERSEDED);
        // Expired without a refresh credential in this generation: nothing
        // a new read of the store could change.
        if (state->session_generation == generation && state->status == AuthStatus::session_expired &&
            !state->has_refresh_token)
            co_return false;
        state->state_revision = state_revision_.fetch_add(1) + 1;
        state->status = AuthStatus::loading;
        state->session_generation = generation;
    }

    auto storage = co_await this->storage();
    if (!storage) co_return fail(storage::NOT_INITIALIZED_TEXT);

    auto stored = co_await read_credentials(storage);
    if (!stored) {
        const std::string text = stored.error().to_string();
        platform::log::error(TARGET, "Failed to load credentials: {}", text);
        const std::string lower = platform::util::ascii_lower(text);
        const bool invalid = lower.find("could not be decrypted") != std::string::npos ||
                             lower.find("failed to parse storage") != std::string::npos ||
                             lower.find("failed to decode") != std::string::npos;
        AuthState shape = invalid ? invalid_store_shape(generation) : signed_out_shape(generation);
        co_return co_await write_shape(*this, operation, std::move(shape), false);
    }
    if (!*stored || (*stored)->access_token.empty()) {
        AuthState shape = signed_out_shape(generation);
        co_return co_await write_shape(*this, operation, std::move(shape), false);
    }
    const StoredCredentials credentials = std::move(**stored);
    const bool has_refresh = !credentials.encrypted_refresh_token.empty();

    if (credentials.token_expiry_ms > now_epoch_ms()) {
        auto confirmed = co_await request_auth_me(credentials.access_token);
        if (confirmed || !is_unauthorized_error(confirmed.error())) {
            if (!confirmed)
                platform::log::info(TARGET, "Could not confirm the stored session; keeping it: {}", confirmed.error());
            AuthState shape = restored_shape(credentials, generation);
            co_return co_await write_shape(*this, operation, std::move(shape), true);
        }
        if (auto rejected = co_await reject_credentials(operation, storage, credentials); !rejected)
            co_return std::unexpected(std::move(rejected.error()));
        if (!has_refresh) co_return false;
        auto refreshed = co_await refresh_tokens_inner(operation);
        if (refreshed) co_return true;
        if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
        co_return false;
    }

    std::string message(SESSION_EXPIRED_TEXT);
    if (has_refresh) {
        auto refreshed = co_await refresh_tokens_inner(operation);
        if (refreshed) co_return true;
        const std::string &failure = refreshed.error();
        platform::log::info(TARGET, "Token refresh failed during session restore: {}", failure);
        if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
        if (is_terminal_refresh_revocation(failure)) co_return false;
        if (auto envelope = AuthFailure::decode(failure); envelope && !envelope->status)
            message = std::string(UNREACHABLE_TEXT);
    }
    AuthState shape = expired_shape(credentials, std::move(message), generation);
    co_return co_await write_shape(*this, operation, std::move(shape), false);
}

// ---- logout ---------------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> AuthService::logout() {
    const std::uint64_t generation = lifecycle_->invalidate(true);
    (void)vocabulary::select_vocabulary_account(std::nullopt);
    cancel_loopback_callback();

    std::optional<std::string> token;
    std::optional<std::string> deletion_failure;
    {
        auto operation = co_await lifecycle_->begin_generation(generation);
        if (!operation) {
            co_await forget_superseded_session();
            co_return std::unexpected(std::move(operation.error()));
        }
        {
            auto pending = co_await pending_auth_flow_.async_write();
            pending->reset();
        }
        if (auto storage = co_await this->storage()) {
            auto stored = co_await read_credentials(storage);
            if (stored && *stored) token = (*stored)->access_token;
            auto clearing = on_blocking_pool([storage] { return storage->clear_credentials(); });
            auto cleared = co_await clearing.join();
            if (!cleared)
                deletion_failure = StorageError{"Credential delete task failed: " + cleared.error()}.to_string();
            else if (!*cleared)
                deletion_failure = cleared->error().to_string();
        }
        AuthState signed_out = signed_out_shape(generation);
        if (auto written = co_await set_state(*operation, std::move(signed_out)); !written)
            co_return std::unexpected(std::move(written.error()));
    }
    if (token && !token->empty()) {
        if (auto sent = co_await request_logout(*token); !sent)
            platform::log::info(TARGET, "Server logout failed: {}", sent.error());
    }
    if (deletion_failure) co_return std::unexpected(std::move(*deletion_failure));
    co_return std::expected<void, std::string>();
}

asio::awaitable<void> AuthService::forget_superseded_session() {
    // Overtaken before it could delete anything: unless a sign-in has
    // completed since, the session the user left must still not come back
    // at the next start. The fingerprint stays: a sign-in in flight may
    // already have sent it.
    auto held = co_await lifecycle_->hold();
    if (!lifecycle_->is_signed_out()) co_return;
    auto storage = co_await this->storage();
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
        platform::log::warn(TARGET, "Could not clear the session of an overtaken sign-out: {}", cleared.error());
    else if (!*cleared)
        service::policy::log_persist_failure("Could not clear the session of an overtaken sign-out", cleared->error());
}

asio::awaitable<std::expected<void, std::string>> AuthService::request_logout(std::string access_token) {
    const std::string url = api_base_url_ + "/auth/logout";
    const RequestTiming timing = RequestTiming::start(*monotonic_, *wall_);
    if (!client_) co_return std::unexpected(client_.error());
    auto request = platform::http::Request::get(url);
    request.method = "POST";
    request.bearer_token = access_token;
    auto response = client_->send(std::move(request));
    auto head = co_await response.head();
    if (!head) {
        const std::string &text = head.error().text;
        observability::record_http_outcome_with_kind("POST", url, std::nullopt, timing.elapsed_ms(),
                                                     observability::classify_transport_error(text));
        co_return std::unexpected("Request failed: " + text);
    }
    (void)observability::inspect_response_for_app_update(head->headers);
    const int status = head->status;
    observability::record_http_outcome_with_kind("POST", url, static_cast<std::uint16_t>(status), timing.elapsed_ms(),
                                                 std::nullopt);
    if (status >= 200 && status <= 299) co_return std::expected<void, std::string>();
    auto text = co_await response.read_all();
    co_return std::unexpected("Logout failed: " +
                              extract_api_error_message(text ? std::string_view(*text) : std::string_view()));
}

}  // namespace auth
