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

namespace {

// What the deletion did: the access token of the session it removed, for the
// service's courtesy call, or the text of its failure.
struct Deletion {
    std::optional<std::string> token;
    std::optional<std::string> failure;
};

constexpr std::string_view DELETE_LOST = "Credential delete task failed: ";

// The deletion through the open store, which reads the session's token on
// the way out.
asio::awaitable<Deletion> take_stored_session(std::shared_ptr<SecureStorage> storage,
                                              std::shared_ptr<AuthLifecycle> lifecycle) {
    auto deleting = on_blocking_pool([storage, lifecycle] {
        Deletion done;
        // A sign-in completed since owns the file now, and its token is
        // not this sign-out's to revoke.
        auto taken = storage->take_credentials_if([&] { return lifecycle->is_signed_out(); });
        if (!taken)
            done.failure = taken.error().to_string();
        else if (taken->record)
            done.token = taken->record->access_token;
        return done;
    });
    auto deleted = co_await deleting.join();
    if (!deleted) co_return Deletion{.failure = StorageError{std::string(DELETE_LOST) + deleted.error()}.to_string()};
    co_return std::move(*deleted);
}

// The deletion before the store is open (its key may still be on its way
// from a credential store that does not answer): the file goes without
// being read, so no token is known to revoke. Without a data folder there
// is no file either.
asio::awaitable<Deletion> remove_unopened_session(std::string identifier) {
    auto folder = storage::local_data_folder(identifier);
    if (!folder) co_return Deletion{};
    auto removing = on_blocking_pool([path = *folder / std::string(storage::CREDENTIALS_FILE)] {
        return storage::remove_credentials_file(path);
    });
    auto removed = co_await removing.join();
    if (!removed) co_return Deletion{.failure = StorageError{std::string(DELETE_LOST) + removed.error()}.to_string()};
    if (!*removed) co_return Deletion{.failure = removed->error().to_string()};
    co_return Deletion{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> SignOut::logout(std::string identifier) {
    const std::uint64_t generation = lifecycle().invalidate(true);
    (void)vocabulary::select_vocabulary_account(std::nullopt);
    sign_in_.cancel_loopback_callback();
    co_await sign_in_.forget_pending_auth_flow();

    Deletion deletion;
    {
        // Held through the deletion: a storage start-up ending meanwhile
        // cannot fill the slot, so no write of the store meets a deletion
        // made without it.
        auto slot = co_await core_.storage_slot().async_read();
        if (std::shared_ptr<SecureStorage> storage = *slot)
            deletion = co_await take_stored_session(std::move(storage), core_.lifecycle());
        else
            deletion = co_await remove_unopened_session(std::move(identifier));
    }
    auto written = co_await core_.set_signed_out_state(generation);

    // Only this sign-out knows the token of the session it removed, so it
    // tells the service even when a later session change overtook it.
    if (deletion.token && !deletion.token->empty()) {
        if (auto sent = co_await request_logout(*deletion.token); !sent)
            platform::log::info(LOG_TARGET, "Server logout failed: {}", sent.error());
    }
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (deletion.failure) co_return std::unexpected(std::move(*deletion.failure));
    co_return std::expected<void, std::string>();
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
