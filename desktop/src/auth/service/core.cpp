#include "auth/service/core.h"

#include "auth/fingerprint.h"
#include "auth/service/policy.h"

// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace auth::service {

namespace {

application::http::ClientOutcome auth_client(std::optional<application::http::ClientOutcome> &given) {
    if (given) return std::move(*given);
    return application::http::client(application::http::AUTH);
}

}  // namespace

AuthState signed_out_state(std::uint64_t generation) {
    AuthState state;
    state.status = AuthStatus::unauthenticated;
    state.session_generation = generation;
    return state;
}

AuthState expired_state(const StoredUserData &user, bool has_refresh_token, std::uint64_t generation) {
    AuthState state;
    state.status = AuthStatus::session_expired;
    state.user = user;
    state.has_refresh_token = has_refresh_token;
    state.error = std::string(SESSION_EXPIRED_TEXT);
    state.session_generation = generation;
    return state;
}

Core::Core(std::string api_base_url, std::string web_base_url, const platform::runtime::MonotonicClock *monotonic,
           const platform::runtime::WallClock *wall, std::optional<application::http::ClientOutcome> client)
    : api_base_url_(std::move(api_base_url)),
      web_base_url_(std::move(web_base_url)),
      monotonic_(monotonic ? monotonic : &platform::runtime::system_monotonic_clock()),
      wall_(wall ? wall : &platform::runtime::system_wall_clock()),
      lifecycle_(std::make_shared<AuthLifecycle>()),
      transport_(auth_client(client), *monotonic_, *wall_, lifecycle_) {}

std::int64_t Core::now_epoch_ms() const { return policy::now_epoch_ms(*wall_); }

// ---- the session state -------------------------------------------------------------

AuthState Core::get_state() const {
    {
        auto cell = lifecycle_->counters.lock();
        if (cell->signed_out) return signed_out_state(cell->generation);
    }
    std::lock_guard lock(published_mutex_);
    return published_;
}

Core::StateWrite::~StateWrite() {
    if (!core_) return;
    std::lock_guard lock(core_->published_mutex_);
    core_->published_ = *guard_;
}

asio::awaitable<Core::StateRead> Core::read_state() const {
    auto held = co_await state_.async_read();
    co_return held;
}

asio::awaitable<Core::StateWrite> Core::write_state() {
    auto held = co_await state_.async_write();
    co_return StateWrite(*this, std::move(held));
}

Core::StateWrite Core::write_state_blocking() { return StateWrite(*this, state_.write()); }

asio::awaitable<std::expected<void, std::string>> Core::set_state(const AuthOperation &operation, AuthState state) {
    co_return co_await store_state(operation.generation(), std::move(state));
}

asio::awaitable<std::expected<void, std::string>> Core::set_signed_out_state(std::uint64_t generation) {
    co_return co_await store_state(generation, signed_out_state(generation));
}

asio::awaitable<std::expected<void, std::string>> Core::store_state(std::uint64_t generation, AuthState state) {
    if (lifecycle_->generation() != generation) co_return fail(SUPERSEDED);
    auto stored = co_await write_state();
    // A sign-out or sign-in start does not wait for this lock: it may have
    // landed while we did.
    if (lifecycle_->generation() != generation) co_return fail(SUPERSEDED);
    state.state_revision = next_revision();
    *stored = std::move(state);
    co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<AuthState, std::string>> Core::publish(const AuthOperation &operation, AuthState state) {
    auto stored = co_await set_state(operation, state);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return state;
}

// ---- the credential storage slot ------------------------------------------------------

asio::awaitable<void> Core::install_storage(std::shared_ptr<SecureStorage> storage) {
    auto slot = co_await storage_.async_write();
    if (!*slot) *slot = std::move(storage);
}

asio::awaitable<std::shared_ptr<SecureStorage>> Core::storage() {
    auto slot = co_await storage_.async_read();
    co_return *slot;
}

asio::awaitable<std::expected<std::optional<StoredCredentials>, StorageError>> Core::read_credentials(
    std::shared_ptr<SecureStorage> storage) {
    auto reading = on_blocking_pool([storage] { return storage->get_credentials(); });
    auto done = co_await reading.join();
    co_return storage_outcome(std::move(done), READ_LOST);
}

asio::awaitable<std::expected<void, std::string>> Core::store_credentials(const AuthOperation &operation,
                                                                          const StoredCredentials &credentials) {
    auto slot = co_await storage_.async_read();
    if (!*slot) co_return fail(storage::NOT_INITIALIZED_TEXT);
    std::shared_ptr<SecureStorage> storage = *slot;
    auto storing = on_blocking_pool(
        [storage, credentials, lifecycle = lifecycle_, generation = operation.generation()] {
            return storage->store_credentials_if([&] { return lifecycle->generation() == generation; }, credentials);
        });
    auto stored = storage_outcome(co_await storing.join(), WRITE_LOST);
    if (!stored) co_return std::unexpected(stored.error().to_string());
    if (!*stored) co_return fail(SUPERSEDED);
    co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<std::string, std::string>> Core::get_or_create_device_fingerprint() {
    auto storage = co_await this->storage();
    if (!storage) co_return fail(storage::NOT_INITIALIZED_TEXT);
    auto making = on_blocking_pool([storage] { return fingerprint::get_or_create_device_fingerprint(*storage); });
    auto made = co_await making.join();
    if (!made) co_return std::unexpected("Fingerprint task panicked: " + made.error());
    co_return std::move(*made);
}

}  // namespace auth::service
