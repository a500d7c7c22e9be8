#include "auth/service/background.h"

#include "auth/service.h"
#include "auth/service/parts.h"
#include "auth/service/policy.h"
#include "platform/log/log.h"

#include <algorithm>
#include <limits>

namespace auth::service {

namespace {

constexpr std::chrono::seconds BASE_INTERVAL{30};
constexpr std::chrono::seconds LONGEST_BACKOFF{1800};
// Short sleeps let the task notice a wall-clock jump (a suspended machine
// whose monotonic clock stood still) without a timer for each clock.
constexpr std::chrono::seconds LONGEST_SLEEP{5};
constexpr std::int64_t REFRESH_MARGIN_MS = 300'000;
constexpr std::uint32_t HARD_STOP_AFTER = 5;

std::chrono::seconds backoff(std::uint32_t consecutive_failures) {
    const std::uint32_t doublings = std::min<std::uint32_t>(consecutive_failures, 6);
    return std::min(BASE_INTERVAL * (1 << doublings), LONGEST_BACKOFF);
}

std::uint32_t saturating_increment(std::uint32_t value) {
    return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
    return out;
}

// Waits until `interval` has passed on either clock.
asio::awaitable<void> wait_interval(const Core &core, std::chrono::seconds interval) {
    const auto &clock = core.monotonic_clock();
    const auto monotonic_start = clock.now();
    const std::int64_t wall_start = core.now_epoch_ms();
    const std::int64_t interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    for (;;) {
        const auto monotonic_left = std::max(interval - (clock.now() - monotonic_start), platform::runtime::Duration::zero());
        const std::int64_t wall_elapsed = saturating_sub(core.now_epoch_ms(), wall_start);
        const std::int64_t wall_left = std::max<std::int64_t>(saturating_sub(interval_ms, wall_elapsed), 0);
        const auto left = std::min<platform::runtime::Duration>(monotonic_left, std::chrono::milliseconds(wall_left));
        if (left <= platform::runtime::Duration::zero()) co_return;
        co_await clock.sleep_for(std::min<platform::runtime::Duration>(left, LONGEST_SLEEP));
    }
}

enum class Check { idle, refresh };

Check decide(const Core &core, const AuthState &state) {
    if (!state.has_refresh_token) return Check::idle;
    if (state.status == AuthStatus::authenticated) {
        if (!state.token_expiry_ms) {
            platform::log::info(LOG_TARGET, "Background refresh check: authenticated but no token_expiry_ms");
            return Check::idle;
        }
        const std::int64_t left = saturating_sub(*state.token_expiry_ms, core.now_epoch_ms());
        if (left >= REFRESH_MARGIN_MS) return Check::idle;
        platform::log::info(LOG_TARGET, "Background refresh check: token expires in {}ms (margin={}ms), triggering refresh",
                            left, REFRESH_MARGIN_MS);
        return Check::refresh;
    }
    if (state.status == AuthStatus::session_expired) {
        platform::log::info(LOG_TARGET, "Background refresh check: status=SessionExpired, will retry refresh");
        return Check::refresh;
    }
    return Check::idle;
}

asio::awaitable<void> background_refresh(std::shared_ptr<SharedAuthService> shared, StateListener announce) {
    Core &core = shared->service().parts().core;
    Tokens &tokens = shared->service().parts().tokens;
    platform::log::info(LOG_TARGET, "Background auth refresh timer started");
    std::uint32_t consecutive_failures = 0;
    std::uint32_t auth_failures = 0;
    std::optional<std::uint64_t> last_generation;
    auto reset = [&] { consecutive_failures = auth_failures = 0; };
    auto emit_current = [&] { announce(core.get_state()); };

    for (;;) {
        co_await wait_interval(core, backoff(consecutive_failures));
        auto held = co_await shared->lock.async_read();

        const AuthState state = core.get_state();
        const std::uint64_t generation = core.lifecycle()->generation();
        if (last_generation != generation) {
            reset();
            last_generation = generation;
        }
        if (decide(core, state) == Check::idle) {
            reset();
            continue;
        }

        platform::log::info(LOG_TARGET, "Background refresh: triggering proactive token refresh (consecutive_failures={})",
                            consecutive_failures);
        auto refreshed = co_await tokens.refresh_tokens(generation);
        if (refreshed) {
            if (consecutive_failures > 0)
                platform::log::info(LOG_TARGET, "Background refresh recovered after {} failed attempt(s)", consecutive_failures);
            else
                platform::log::info(LOG_TARGET, "Background refresh succeeded");
            reset();
            announce(*refreshed);
            continue;
        }
        // A sign-in or sign-out during the attempt: its failure is not ours.
        if (core.lifecycle()->generation() != generation) {
            reset();
            continue;
        }
        const std::string &error = refreshed.error();
        consecutive_failures = saturating_increment(consecutive_failures);
        const bool session_ending = policy::should_force_session_expired(error);
        if (session_ending) auth_failures = saturating_increment(auth_failures);
        platform::log::info(LOG_TARGET, "Background refresh failed (attempt {}, auth_failures {}, transient {}): {}",
                            consecutive_failures, auth_failures, !session_ending, error);
        if (auth_failures <= HARD_STOP_AFTER) {
            emit_current();
            continue;
        }

        platform::log::warn(LOG_TARGET,
                            "Background refresh hit hard-stop cap ({} auth failures); clearing refresh token to break "
                            "the retry loop. Re-authentication required.",
                            auth_failures);
        if (auto stopped = co_await tokens.expire_after_failures(generation); !stopped)
            platform::log::info(LOG_TARGET, "Hard-stop skipped or failed: {}", stopped.error());
        reset();
        emit_current();
    }
}

}  // namespace

platform::runtime::JoinHandle<void> start_background_refresh(const std::shared_ptr<SharedAuthService> &service,
                                                             StateListener announce) {
    return platform::runtime::spawn(platform::runtime::process_runtime(),
                                    background_refresh(service, std::move(announce)));
}

}  // namespace auth::service
