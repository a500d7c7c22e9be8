#include "auth/service/lifecycle.h"

namespace auth {

namespace {
std::unexpected<std::string> superseded() { return std::unexpected(std::string(SUPERSEDED)); }
}  // namespace

// The accessors below read the counters even from a poisoned cell: the
// values are plain flags and a counter that an aborted action never touched
// half-way. Only commit, which runs foreign actions, refuses a poisoned cell.

std::uint64_t AuthLifecycle::generation() { return counters.lock()->generation; }

std::uint64_t AuthLifecycle::invalidate(bool sign_out) {
    auto cell = counters.lock();
    cell->signed_out = cell->signed_out || sign_out;
    return ++cell->generation;
}

bool AuthLifecycle::is_signed_out() { return counters.lock()->signed_out; }

bool AuthLifecycle::cached_token_rejected() { return counters.lock()->cached_token_rejected; }

std::expected<bool, std::string> AuthLifecycle::token_read_allowed(std::uint64_t generation) {
    auto cell = counters.lock();
    if (cell->generation != generation) return superseded();
    return !cell->signed_out;
}

std::expected<bool, std::string> AuthLifecycle::cached_token_read_allowed(std::uint64_t generation) {
    auto cell = counters.lock();
    if (cell->generation != generation) return superseded();
    return !cell->signed_out && !cell->cached_token_rejected;
}

asio::awaitable<std::expected<AuthOperation, std::string>> AuthLifecycle::begin() {
    const std::uint64_t current = generation();
    co_return co_await begin_generation(current);
}

asio::awaitable<std::expected<AuthOperation, std::string>> AuthLifecycle::begin_generation(std::uint64_t wanted) {
    auto self = shared_from_this();
    auto held = co_await operation_lock_.async_write();
    if (generation() != wanted) co_return superseded();  // `held` releases the lock
    co_return AuthOperation(std::move(self), std::move(held), wanted);
}

std::expected<void, std::string> AuthLifecycle::commit(std::uint64_t wanted, const std::function<void()> &action) {
    auto cell = counters.lock();
    if (cell.poisoned()) return std::unexpected(std::string(STATE_UNAVAILABLE));
    if (cell->generation != wanted || cell->signed_out || cell->cached_token_rejected) return superseded();
    if (action) action();
    return {};
}

std::expected<void, std::string> AuthOperation::ensure_current() const {
    if (lifecycle_->generation() != generation_) return superseded();
    return {};
}

std::expected<void, std::string> AuthOperation::authenticated() const {
    auto cell = lifecycle_->counters.lock();
    if (cell->generation != generation_) return superseded();
    cell->signed_out = false;
    cell->cached_token_rejected = false;
    return {};
}

std::expected<void, std::string> AuthOperation::set_cached_token_rejected(bool rejected) const {
    auto cell = lifecycle_->counters.lock();
    if (cell->generation != generation_) return superseded();
    cell->cached_token_rejected = rejected;
    return {};
}

std::expected<void, std::string> AuthGenerationGuard::commit(const std::function<void()> &action) const {
    return lifecycle_->commit(generation_, action);
}

}  // namespace auth
