// The account session service on a bench of its own: a fake account
// service on 127.0.0.1 (HTTPS with the test certificate), real encrypted
// credentials files under a test key, and a manual clock for every
// back-off and wait, whose wall view a test can also move on its own.
#pragma once

#include "auth/errors.h"
#include "auth/service.h"
#include "auth/service/parts.h"
#include "auth/service/records.h"
#include "auth/storage.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "support/fake_server.h"
#include "support/scratch.h"
#include "support/test_certificate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace auth_bench {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using auth::AuthFailure;
using auth::AuthService;
using auth::AuthState;
using auth::AuthStatus;
using auth::StoredCredentials;
using test_support::FakeServer;
using test_support::Reply;

constexpr const char *REFRESH = "/auth/desktop/refresh";

// The manual clock's wall view, which a test can also move on its own, as
// a machine waking from suspension sees it.
class JumpingWall final : public rt::WallClock {
public:
    explicit JumpingWall(const rt::ManualClock &clock) : clock_(clock) {}
    rt::WallTime now() const override { return clock_.wall_now() + std::chrono::milliseconds(offset_ms.load()); }
    std::atomic<std::int64_t> offset_ms{0};

private:
    const rt::ManualClock &clock_;
};

// Runs a task to its end from the test's thread; the value may be move-only.
template <class T>
inline T run(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        auto done = rt::block_on(rt::process_runtime(), std::move(task));
        if (!done) throw std::runtime_error("task failed: " + done.error());
    } else {
        auto slot = std::make_shared<std::optional<T>>();
        auto fill = [](asio::awaitable<T> inner, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
            out->emplace(co_await std::move(inner));
        };
        auto done = rt::block_on(rt::process_runtime(), fill(std::move(task), slot));
        if (!done) throw std::runtime_error("task failed: " + done.error());
        return std::move(**slot);
    }
}

inline std::string refresh_reply(const std::string &access, const std::string &refresh, std::int64_t expires_in,
                          bool success = true) {
    return nlohmann::json{{"success", success},
                          {"tokens", {{"accessToken", access}, {"encryptedRefreshToken", refresh}, {"expiresIn", expires_in}}}}
        .dump();
}

inline std::string envelope(std::uint16_t status, std::optional<std::string> code) {
    return AuthFailure::encode(AuthFailure::http(status, std::move(code)));
}

inline const std::string NETWORK = AuthFailure::encode(AuthFailure::transport());

// One account service with its own files, fake service and clocks.
struct Bench {
    explicit Bench(std::optional<std::string> base_url = std::nullopt, const rt::MonotonicClock *client_clock = nullptr) {
        platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);
        platform::http::ClientOptions options;
        options.connect_timeout = 5s;
        options.overall_timeout = 20s;
        options.clock = client_clock;
        const std::string base = base_url.value_or(server.base_url());
        client = platform::http::Client::build(options);
        shared = std::make_shared<auth::SharedAuthService>(base, base, auth::AuthServiceOptions{&clock, &wall, client});
        storage = auth::SecureStorage::create(sandbox.data() / "com.tandrel.quillory").value();
        auth::storage::StorageKey key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
        EXPECT_TRUE(storage->install_key(key));
        run(parts().core.install_storage(storage));
    }
    ~Bench() {
        // Idle connections would hold the server's stop for its keep-alive.
        if (client) client->close_idle_connections();
        server.stop();
        platform::http::testing::set_extra_ca(std::nullopt);
    }

    AuthService &service() { return shared->service(); }
    // The service's parts, for the steps and seams the façade does not offer.
    auth::service::Parts &parts() { return service().parts(); }
    auth::AuthLifecycle &lifecycle() { return *service().lifecycle(); }
    std::int64_t now_ms() { return parts().core.now_epoch_ms(); }

    StoredCredentials credentials(std::int64_t expires_in_ms, std::string refresh = "refresh-1") {
        return StoredCredentials{"access-1", std::move(refresh), std::string(64, 'f'), now_ms() + expires_in_ms,
                                 {"user-1", "user@example.org", true, {"member"}}};
    }

    // What a completed sign-in leaves: the file and an authenticated state.
    void sign_in(const StoredCredentials &stored) {
        ASSERT_TRUE(storage->store_credentials(stored));
        run([this, &stored]() -> asio::awaitable<void> {
            auto operation = co_await lifecycle().begin();
            AuthState state;
            state.status = AuthStatus::authenticated;
            state.user = stored.user;
            state.token_expiry_ms = stored.token_expiry_ms;
            state.has_refresh_token = !stored.encrypted_refresh_token.empty();
            state.session_generation = operation->generation();
            EXPECT_TRUE(co_await parts().core.set_state(*operation, state));
            EXPECT_TRUE(operation->authenticated());
        }());
    }

    // Every later request of `method` and `path` gets `reply`.
    void answer(const std::string &method, const std::string &path, Reply reply) {
        server.on(method, path, [reply](const test_support::RecordedRequest &) { return reply; });
    }

    StoredCredentials stored() { return storage->get_credentials().value().value(); }
    AuthState stored_state() { return *parts().core.state_lock().read(); }

    template <class T>
    rt::JoinHandle<T> spawn(std::function<asio::awaitable<T>()> make) {
        return rt::spawn(rt::process_runtime(), std::move(make));
    }

    test_support::XdgSandbox sandbox;
    FakeServer server{true};
    rt::ManualClock clock;
    JumpingWall wall{clock};
    application::http::ClientOutcome client = std::unexpected(std::string("not built"));
    std::shared_ptr<auth::SharedAuthService> shared;
    std::shared_ptr<auth::SecureStorage> storage;
};

}  // namespace auth_bench
