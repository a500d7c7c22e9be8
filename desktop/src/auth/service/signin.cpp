// The browser sign-in: its start (loopback listener, pending sign-in,
// browser URL), the flow task that waits for the browser on the listener,
// and the completion both roads end in (loopback and deep link): the
// callback checks, the code exchange, the stored credentials and the new
// session state.
#include "auth/service/signin.h"

#include "auth/pkce.h"
#include "auth/service.h"
#include "auth/service/core.h"
#include "auth/service/loopback.h"
#include "auth/service/parts.h"
#include "auth/service/policy.h"
#include "auth/service/records.h"
#include "auth/service/urlencoding.h"
#include "observability/command_stage.h"
#include "platform/json/record.h"
#include "platform/log/log.h"
#include "platform/shell/shell.h"

// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace auth::service {

namespace {

// The listener's deadline and the age check in handle_auth_callback_inner both come from
// SIGN_IN_LIFETIME_SECS, 300 seconds, so the wait for the browser and the pending sign-in run out
// at about the same time.
constexpr std::chrono::seconds FLOW_LIFETIME{SIGN_IN_LIFETIME_SECS};
constexpr std::string_view REFRESH_MISSING = "Desktop login did not return refresh credentials. Please sign in again.";

// One POST of a sign-in call: a single attempt, no authorization header.
Call sign_in_post(std::string url, std::string body, std::string_view no_reply = "Request failed: ") {
    // The build function owns its copies of url and body, so the request can still be made after
    // this function has returned. Callers pass string literals as no_reply, so a view of the text
    // stays valid.
    return Call{.method = "POST",
                .url = url,
                .build = [url, body = std::move(body)] { return platform::http::Request::post_json(url, body); },
                .retry = RetryMode::Once,
                .no_reply = no_reply};
}

// What the flow task needs of one sign-in, shared with its blocking jobs.
struct FlowTask {
    // Not owned. The flow task uses it after the wait for the browser, so the shell must outlive
    // the task.
    platform::shell::Shell *app;
    StateListener announce;
    std::shared_ptr<loopback::CallbackFlow> flow;
    std::shared_ptr<loopback::Socket> listener;
    // The generation start_web_login opened. The completion begins in this one and not in the
    // current one, so a late browser answer cannot finish inside a newer sign-in.
    std::uint64_t generation;
    bool dev;
};

// One completion under the read side of the account service's lock, held
// until its outcome is reported and announced, not while the browser waits
// for its answer.
asio::awaitable<loopback::CallbackOutcome> settle_callback(const FlowTask &task, const AuthCallbackParams &params) {
    // Stands if the shared service is not found, and then takes the same failure path as a refused
    // exchange.
    std::expected<AuthState, std::string> result = fail("Account service unavailable");
    auto shared = task.app->states().find<SharedAuthService>();
    // Declared outside the block so that the read guard lives until this coroutine returns, past
    // the failure report and the announcement.
    std::optional<platform::runtime::RwLock<std::monostate>::ReadGuard> held;
    if (shared) {
        auto guard = co_await shared->lock.async_read();
        held.emplace(std::move(guard));
        Parts &service = shared->service().parts();
        auto operation = co_await service.core.lifecycle()->begin_generation(task.generation);
        if (!operation) {
            result = std::unexpected(std::move(operation.error()));
        } else {
            // An absent state becomes empty text and goes through the same comparison as a wrong
            // one, so it needs no check of its own here.
            std::string state = params.state.value_or("");
            // The inner form is called because the operation is already open. It takes the
            // operation by reference, so the operation has to stay alive until this await is done.
            result = co_await service.sign_in.handle_auth_callback_inner(params.code, params.desktop_code, std::move(state),
                                                                 params.oauth_state, params.redirect_uri, *operation);
            // Only a success is turned into the overtaken error; a failure keeps its own, more
            // telling text.
            if (auto current = operation->ensure_current(); result && !current)
                result = std::unexpected(std::move(current.error()));
        }
    }
    if (!result) {
        policy::breadcrumb_auth_callback_failure(result.error());
        // The text may quote the service; the breadcrumb's reason is enough.
        if (policy::is_expected_auth_callback_failure(result.error()))
            platform::log::info(LOG_TARGET, "Auth callback did not complete");
        else
            platform::log::warn(LOG_TARGET, "Auth callback exchange failed");
        co_return loopback::CallbackOutcome::Failed;
    }
    // The answered state is read back from the core and may differ from the one the sign-in wrote.
    // Only an authenticated state is announced.
    if (result->status != AuthStatus::authenticated) co_return loopback::CallbackOutcome::Failed;
    // The operation ended with the block above, but the read guard is still held, so the listener
    // must not wait for the write side of the shared lock.
    task.announce(*result);
    co_return loopback::CallbackOutcome::SignedIn;
}

// Runs in three steps: accept on the blocking pool, settle as a task, answer on the blocking pool.
// The task is taken by value so that the coroutine frame owns it after the spawning call has
// returned.
asio::awaitable<void> run_callback_flow(FlowTask task) {
    if (!task.flow->is_live()) co_return;
    // The job holds its own shared pointers to the listener and the flow, so neither depends on
    // this coroutine's frame while the thread waits.
    auto accepting = on_blocking_pool([listener = task.listener, flow = task.flow] {
        auto accepted = loopback::accept_callback(*listener, *flow);
        return accepted ? std::make_shared<loopback::Accepted>(std::move(*accepted))
                        : std::shared_ptr<loopback::Accepted>();
    });
    auto accepted = co_await accepting.join();
    // Covers both a failed join and a wait that ended without a callback. Nothing is announced,
    // and the pending sign-in stays, so a deep link can still complete it.
    if (!accepted || !*accepted) co_return;
    std::shared_ptr<loopback::Accepted> callback = *accepted;
    // Settled before the browser is answered, so the page shows the real outcome. The shared lock
    // is released when this returns, and a slow browser then holds up no writer.
    const loopback::CallbackOutcome outcome = co_await settle_callback(task, callback->params);
    // Holding the callback keeps its connection open until the answer is written, whatever happens
    // to the coroutine.
    auto answering = on_blocking_pool([callback, outcome, dev = task.dev, flow = task.flow] {
        loopback::write_response(callback->connection, outcome, dev, *flow);
        // The value carries no meaning and the join drops it: the sign-in is settled by now, and a
        // lost answer does not undo it.
        return true;
    });
    (void)co_await answering.join();
}

}  // namespace

AuthLifecycle &SignIn::lifecycle() const { return *core_.lifecycle(); }

// ---- pending sign-in and listener -------------------------------------------------

void SignIn::cancel_loopback_callback() {
    std::shared_ptr<std::atomic<bool>> cancel;
    {
        std::lock_guard lock(loopback_cancel_mutex_);
        // Taking the flag out leaves null behind, so a second call finds nothing to cancel and
        // does nothing.
        cancel = std::exchange(loopback_cancel_, nullptr);
    }
    // The running flow shares this atomic through its CallbackFlow, so storing true reaches it
    // without the mutex.
    if (cancel) cancel->store(true);
}

// Drops only the pending record; the listener is stopped separately by cancel_loopback_callback. A
// callback that comes later gets NO_PENDING_AUTH_FLOW, unless the user is already authenticated.
asio::awaitable<void> SignIn::forget_pending_auth_flow() {
    auto pending = co_await pending_auth_flow_.async_write();
    pending->reset();
}

std::string SignIn::oauth_redirect_uri() const {
    // Every trailing slash goes, not just one: "base//" gives "base/auth/callback". The result is
    // compared as exact text, so a doubled slash would refuse a good callback.
    std::string_view base = core_.web_base_url();
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/auth/callback";
}

std::expected<void, std::string> SignIn::validate_oauth_redirect_uri(std::string_view redirect_uri) const {
    // An exact text match: another spelling of the same address, such as one with a slash added at
    // the end, is refused.
    if (redirect_uri != oauth_redirect_uri()) return fail("Invalid OAuth redirect URI in auth callback");
    return {};
}

// ---- start ---------------------------------------------------------------------

asio::awaitable<std::expected<std::string, std::string>> SignIn::start_web_login(platform::shell::Shell &app,
                                                                                      std::string redirect_uri,
                                                                                      StateListener announce) {
    // Comes before the wait for the operation lock, so that a completion still running is
    // overtaken at once and fails its next ensure_current. Done after the wait, it would let the
    // old sign-in finish first.
    const std::uint64_t generation = lifecycle().invalidate(false);
    cancel_loopback_callback();
    auto operation = co_await lifecycle().begin_generation(generation);
    if (!operation) co_return std::unexpected(std::move(operation.error()));

    // Each start makes a new flag and does not reset the old one: an earlier flow keeps its own
    // flag, which stays set, and cannot come back to life.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(loopback_cancel_mutex_);
        loopback_cancel_ = cancel;
    }
    // Counted from here, so the time spent on binding, the fingerprint and the login-init call
    // comes off the wait for the browser.
    const auto deadline = loopback::Clock::now() + FLOW_LIFETIME;
    // The same value goes into the pending sign-in, the browser URL and the flow. The callback has
    // to bring it back unchanged.
    const std::string state = pkce::generate_state();
    const auto created_at_secs = static_cast<std::uint64_t>(core_.now_epoch_ms() / 1000);
    {
        // Replaces an earlier pending sign-in, whose callbacks then fail the state comparison. The
        // lock is released before the network call below.
        auto pending = co_await pending_auth_flow_.async_write();
        *pending = PendingAuthFlow{state, created_at_secs};
    }

    auto listener = loopback::bind_listener();
    if (!listener) co_return std::unexpected("Failed to start callback server: " + listener.error());
    // Read from the bound socket because the redirect has to name the port: port 50000 gives a
    // redirect ending in ":50000/callback".
    auto port = loopback::local_port(*listener);
    if (!port) co_return std::unexpected("Failed to get server port: " + port.error());
    const std::string loopback_redirect = "http://127.0.0.1:" + std::to_string(*port) + "/callback";
    platform::log::info(LOG_TARGET, "Auth callback server started on port {}", *port);

    auto fingerprint = co_await core_.get_or_create_device_fingerprint();
    if (!fingerprint) co_return std::unexpected(std::move(fingerprint.error()));
    // A failure here does not end the start. It only decides which parameter the URL carries
    // further down.
    auto login_session = co_await create_desktop_login_session(loopback_redirect, *fingerprint);
    if (!login_session)
        platform::log::warn(LOG_TARGET, "Desktop login-init unavailable; falling back to legacy web login URL: {}",
                            login_session.error());
    // The generation may have moved on during the network call. Checking here keeps an overtaken
    // start from spawning a flow or answering a URL.
    if (auto current = operation->ensure_current(); !current) co_return std::unexpected(std::move(current.error()));

    using service::urlencoding::encode;
    std::string url = core_.web_base_url() + "/login/quillory?redirect_uri=" + encode(loopback_redirect) + "&state=" + state;
    // Without a login session the web site takes the fingerprint itself; the
    // URL goes to the browser only and is never logged.
    if (login_session)
        url += "&login_session=" + encode(*login_session);
    else
        url += "&device_fingerprint=" + encode(*fingerprint);

    // Holds the same cancel flag as loopback_cancel_, which is how cancel_loopback_callback
    // reaches the flow. The stop token also ties it to the process runtime.
    auto flow = std::make_shared<loopback::CallbackFlow>(
        loopback::CallbackFlow{state, oauth_redirect_uri(), core_.web_base_url() + "/login/quillory/done", deadline, cancel,
                               *port, platform::runtime::process_runtime().stop_token()});
    // The caller's redirect_uri serves only this test; the web site is sent the loopback redirect
    // instead.
    const bool dev = redirect_uri.starts_with("quillory-dev://");
    // The task gets the generation number and not the operation, which ends when this coroutine
    // returns. The completion opens its own operation under that number.
    FlowTask task{&app, std::move(announce), std::move(flow),
                  std::make_shared<loopback::Socket>(std::move(*listener)), generation, dev};
    (void)platform::runtime::spawn(platform::runtime::process_runtime(), run_callback_flow(std::move(task)));
    co_return url;
}

asio::awaitable<std::expected<std::string, std::string>> SignIn::create_desktop_login_session(
    std::string redirect_uri, std::string fingerprint) {
    const std::string url = core_.api_base_url() + "/auth/desktop/login-init";
    // Named: g++ 12 mishandles temporaries in an awaited expression.
    Call call = sign_in_post(url, platform::json::to_text(DesktopLoginInitRequest{redirect_uri, fingerprint}),
                             "Failed to start desktop login session: ");
    auto sent = co_await core_.transport().send_with_transport_retry(std::move(call));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    const int status = sent->head.status;
    // Read for failure statuses as well, since the error message is drawn from the body.
    auto text = co_await sent->response.read_all();
    if (status >= 200 && status <= 299) {
        observability::set_command_stage("auth.login_init_response");
        // An unreadable body is an error of its own only on a 2xx status. On other statuses it
        // counts as empty text, and the request still fails because of its status.
        if (!text) co_return fail(RESPONSE_BODY_FAILED);
        auto reply = read_reply<DesktopLoginInitResponse>(*text);
        // Only the parse error's code is answered, so no part of the reply gets into the message.
        if (!reply) co_return fail(reply.error().code);
        co_return std::move(reply->login_session);
    }
    co_return std::unexpected("Failed to start desktop login session: " +
                              policy::extract_api_error_message(text ? std::string_view(*text) : std::string_view()));
}

// ---- completion ------------------------------------------------------------------

asio::awaitable<std::expected<AuthState, std::string>> SignIn::handle_auth_callback(
    std::optional<std::string> code, std::optional<std::string> desktop_code, std::string state,
    std::optional<std::string> oauth_state, std::optional<std::string> redirect_uri,
    std::optional<std::uint64_t> asked_in) {
    // Without asked_in the generation is read here, so a deep link with no generation of its own
    // joins whichever is current.
    auto operation = co_await lifecycle().begin_generation(asked_in.value_or(lifecycle().generation()));
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    auto completed = co_await handle_auth_callback_inner(std::move(code), std::move(desktop_code), std::move(state),
                                                         std::move(oauth_state), std::move(redirect_uri), *operation);
    // Tested before the result, so an overtaken completion reports that and not whatever error the
    // exchange ended with.
    if (auto current = operation->ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    if (!completed) co_return completed;
    co_return core_.get_state();
}

// Expects the caller to hold the operation throughout. The checks run from pending sign-in to
// state to age, and no code is sent to the service until all of them pass.
asio::awaitable<std::expected<AuthState, std::string>> SignIn::handle_auth_callback_inner(
    std::optional<std::string> code, std::optional<std::string> desktop_code, std::string state,
    std::optional<std::string> oauth_state, std::optional<std::string> redirect_uri, const AuthOperation &operation) {
    observability::set_command_stage("auth.callback_validate");
    std::optional<PendingAuthFlow> pending;
    {
        auto slot = co_await pending_auth_flow_.async_read();
        // Copied so that the read lock is not held across the exchange, which can take as long as
        // the network does.
        pending = *slot;
    }
    if (!pending) {
        AuthState current = core_.get_state();
        // Both roads may deliver the same sign-in. The first to finish clears the pending record,
        // and the second is then answered with the current state instead of an error.
        if (current.status == AuthStatus::authenticated) {
            platform::log::info(LOG_TARGET, "Duplicate auth callback ignored: no pending auth flow and already authenticated");
            co_return current;
        }
        co_return fail(NO_PENDING_AUTH_FLOW);
    }
    // A mismatch leaves the pending sign-in in place, so a stray callback does not spoil the real
    // one.
    if (state != pending->state) co_return fail("Invalid auth state - possible CSRF attack");
    const auto now_secs = static_cast<std::uint64_t>(core_.now_epoch_ms() / 1000);
    // The values are unsigned, so a clock set back must not wrap: created at 1000 and now 990
    // gives age 0. At 1300 the age is 300 and still passes; at 1301 it is 301 and has expired.
    const std::uint64_t age = now_secs > pending->created_at_secs ? now_secs - pending->created_at_secs : 0;
    if (age > SIGN_IN_LIFETIME_SECS) co_return fail("Auth state expired");

    // Stands when the callback brings neither kind of code.
    std::expected<AuthState, std::string> branch = fail("No code or desktopCode received in callback");
    // If both codes are present the desktop code wins, and oauth_state and redirect_uri are not
    // looked at.
    if (desktop_code) {
        branch = co_await handle_desktop_code_callback(std::move(*desktop_code), operation);
    } else if (code) {
        if (!oauth_state) co_return fail("Missing oauthState for OAuth code exchange");
        if (!redirect_uri) co_return fail("Missing redirectUri for OAuth code exchange");
        if (auto valid = validate_oauth_redirect_uri(*redirect_uri); !valid)
            co_return std::unexpected(std::move(valid.error()));
        branch = co_await handle_oauth_code_callback(std::move(*code), std::move(*oauth_state),
                                                     std::move(*redirect_uri), operation);
    }

    // Must come before the reset below: once overtaken, the pending record may belong to a newer
    // sign-in.
    if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    // A failed exchange keeps the pending sign-in, so another callback with the same state is
    // accepted until the age limit.
    if (!branch) co_return branch;
    {
        auto slot = co_await pending_auth_flow_.async_write();
        // A newer start writes its pending record and flag only after it has the operation, which
        // is still held here, so what is cleared belongs to this sign-in.
        slot->reset();
        cancel_loopback_callback();
    }
    AuthState fresh = core_.get_state();
    // Checked after the read, so a state written by whoever overtook this sign-in is not answered
    // as its own.
    if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    co_return fresh;
}

namespace {

StoredCredentials credentials_from(const ApiUserData &user, std::string access_token, std::string refresh,
                                   std::string fingerprint, std::int64_t expiry) {
    return StoredCredentials{std::move(access_token), std::move(refresh), std::move(fingerprint), expiry,
                             StoredUserData{user.id, user.email, user.email_verified, user.roles}};
}

}  // namespace

// Nothing is written until the reply has passed the success, expiry and refresh checks, so a
// refused sign-in leaves the earlier credentials untouched.
asio::awaitable<std::expected<AuthState, std::string>> SignIn::handle_desktop_code_callback(
    std::string desktop_code, const AuthOperation &operation) {
    observability::set_command_stage("auth.device");
    auto fingerprint = co_await core_.get_or_create_device_fingerprint();
    if (!fingerprint) co_return std::unexpected(std::move(fingerprint.error()));
    observability::set_command_stage("auth.code_exchange");
    auto reply = co_await exchange_auth_code(std::move(desktop_code), *fingerprint);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The service can refuse inside a 2xx reply, so the status alone does not prove success.
    if (!reply->success) co_return fail("Desktop code exchange returned success=false");
    observability::set_command_stage("auth.credentials_validate");
    const CodeExchangeTokens &tokens = reply->tokens;
    auto expiry = policy::validated_token_expiry(tokens.access_token, tokens.expires_in, core_.now_epoch_ms());
    if (!expiry) co_return std::unexpected(std::move(expiry.error()));
    // The field is optional in this reply; absent and empty are treated as one case and both
    // refused.
    const std::string refresh = tokens.encrypted_refresh_token.value_or("");
    if (refresh.empty()) {
        platform::log::error(LOG_TARGET, "Desktop auth code exchange completed without refresh credentials; refusing session");
        co_return fail(REFRESH_MISSING);
    }
    StoredCredentials credentials = credentials_from(reply->user, tokens.access_token, refresh, *fingerprint, *expiry);
    // Built here but logged by persist_sign_in only once the credentials are stored and the
    // operation is accepted. It carries the expiry and no token.
    std::string stored_log = "Stored desktop auth session from code exchange (has_refresh_token: true, token_expiry_ms: " +
                             std::to_string(*expiry) + ")";
    co_return co_await persist_sign_in(std::move(credentials), operation, std::move(stored_log));
}

asio::awaitable<std::expected<AuthState, std::string>> SignIn::handle_oauth_code_callback(
    std::string code, std::string oauth_state, std::string redirect_uri, const AuthOperation &operation) {
    observability::set_command_stage("auth.device");
    auto fingerprint = co_await core_.get_or_create_device_fingerprint();
    if (!fingerprint) co_return std::unexpected(std::move(fingerprint.error()));
    observability::set_command_stage("auth.oauth_exchange");
    // exchange_oauth_code takes the redirect before the state, the reverse of this method's own
    // order. All of them are strings, so the compiler would not notice a swap.
    auto reply = co_await exchange_oauth_code(std::move(code), std::move(redirect_uri), std::move(oauth_state),
                                              *fingerprint);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!reply->success) co_return fail("OAuth callback returned success=false");
    observability::set_command_stage("auth.credentials_validate");
    const ApiTokens &tokens = reply->tokens;
    auto expiry = policy::validated_token_expiry(tokens.access_token, tokens.expires_in, core_.now_epoch_ms());
    if (!expiry) co_return std::unexpected(std::move(expiry.error()));
    // A plain string in this reply, unlike the optional field of the desktop code exchange, so the
    // empty test is enough.
    if (tokens.encrypted_refresh_token.empty()) {
        platform::log::error(LOG_TARGET, "Desktop OAuth callback completed without refresh credentials; refusing session");
        co_return fail(REFRESH_MISSING);
    }
    StoredCredentials credentials =
        credentials_from(reply->user, tokens.access_token, tokens.encrypted_refresh_token, *fingerprint, *expiry);
    std::string stored_log = "Stored desktop auth session from OAuth callback (has_refresh_token: true, token_expiry_ms: " +
                             std::to_string(*expiry) + ")";
    co_return co_await persist_sign_in(std::move(credentials), operation, std::move(stored_log));
}

// Both roads end here. The file is written first and the state last, so each failure after the
// store has to put the earlier file back before it returns.
asio::awaitable<std::expected<AuthState, std::string>> SignIn::persist_sign_in(StoredCredentials credentials,
                                                                                   const AuthOperation &operation,
                                                                                   std::string stored_log) {
    if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    // Refused before the earlier file is touched. A record of exactly MAX_FILE_BYTES still passes.
    if (storage::file_size_of(credentials) > storage::MAX_FILE_BYTES) {
        platform::log::error(LOG_TARGET, "Sign-in reply too large to store ({} bytes of tokens); refusing session",
                             credentials.access_token.size() + credentials.encrypted_refresh_token.size());
        co_return fail(RESPONSE_TOO_LARGE);
    }
    observability::set_command_stage("auth.persist");
    // What the file held before, put back should this sign-in be overtaken
    // after storing: an abandoned sign-in must not come back at the next
    // start. The operation lock keeps every other writer out meanwhile but
    // a sign-out's deletion, which the put-back never undoes.
    auto storage = co_await core_.storage();
    // Has three layers: the outer one is empty if there was no storage to read, the middle one
    // holds an error if the read failed, and the inner one is empty if no record was stored.
    std::optional<std::expected<std::optional<StoredCredentials>, StorageError>> before;
    // Taken before the read, so a sign-out that arrives during or after it counts as later and is
    // respected by the put-back.
    const bool signed_out_before = lifecycle().is_signed_out();
    if (storage) before = co_await core_.read_credentials(storage);
    if (auto stored = co_await core_.store_credentials(operation, credentials); !stored)
        co_return std::unexpected(std::move(stored.error()));

    // The file already holds the new record at this point, so a refusal has to restore the earlier
    // one as well as report the error.
    if (auto signed_in = operation.authenticated(); !signed_in) {
        co_await put_back_credentials(storage, std::move(before), signed_out_before);
        co_return std::unexpected(std::move(signed_in.error()));
    }
    platform::log::info(LOG_TARGET, "{}", stored_log);
    AuthState state;
    state.status = AuthStatus::authenticated;
    state.user = credentials.user;
    state.token_expiry_ms = credentials.token_expiry_ms;
    // Holds without a test because both callers refuse an empty refresh token before they get
    // here.
    state.has_refresh_token = true;
    state.session_generation = operation.generation();
    auto written = co_await core_.set_state(operation, state);
    if (!written) {
        co_await put_back_credentials(storage, std::move(before), signed_out_before);
        co_return std::unexpected(std::move(written.error()));
    }
    co_return state;
}

asio::awaitable<void> SignIn::put_back_credentials(
    std::shared_ptr<SecureStorage> storage,
    std::optional<std::expected<std::optional<StoredCredentials>, StorageError>> before, bool signed_out_before) {
    if (!storage) co_return;
    // The job captures what it needs and not this object, so it does not depend on SignIn while it
    // runs on the pool.
    auto restoring = on_blocking_pool([storage, before = std::move(before), signed_out_before,
                                       lifecycle = core_.lifecycle()]() -> std::expected<void, StorageError> {
        // An unreadable earlier file is already replaced: no session is the
        // nearest to what the user left.
        if (before && *before && **before) {
            // If the user was signed out before the read, the record goes back regardless. If not,
            // it goes back only while there is still no sign-out. The condition is passed along so
            // that it is tested as part of the store, not ahead of it.
            auto put = storage->store_credentials_if(
                [&] { return signed_out_before || !lifecycle->is_signed_out(); }, ***before);
            if (!put) return std::unexpected(put.error());
            // False means the condition refused the record; control then falls through to the
            // removal below.
            if (*put) return {};
        }
        // Reached when there was no earlier record, when it could not be read, or when a sign-out
        // came in between.
        return storage->clear_credentials();
    });
    // The outer layer is the job's own failure, the inner one the storage's. Both are only logged,
    // so the caller still answers why the sign-in was overtaken.
    auto restored = co_await restoring.join();
    if (!restored)
        platform::log::warn(LOG_TARGET, "Could not put back the credentials of an overtaken sign-in: {}", restored.error());
    else if (!*restored)
        policy::log_persist_failure("Could not put back the credentials of an overtaken sign-in",
                                             restored->error());
}

// ---- exchanges ---------------------------------------------------------------------

asio::awaitable<std::expected<CodeExchangeResponse, std::string>> SignIn::exchange_auth_code(
    std::string desktop_code, std::string fingerprint) {
    const std::string url = core_.api_base_url() + "/auth/desktop/exchange";
    Call call = sign_in_post(url, platform::json::to_text(CodeExchangeRequest{desktop_code, fingerprint}));
    auto sent = co_await core_.transport().send_with_transport_retry(std::move(call));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    const int status = sent->head.status;
    auto text = co_await sent->response.read_all();
    if (status >= 200 && status <= 299) {
        observability::set_command_stage("auth.code_response");
        if (!text) co_return fail(RESPONSE_BODY_FAILED);
        auto reply = read_reply<CodeExchangeResponse>(*text);
        if (!reply) co_return fail(reply.error().code);
        // The value sits inside the expected, so without the explicit move it would be copied.
        co_return std::move(*reply);
    }
    // Passes the extracted message on without a prefix, while the OAuth exchange puts "OAuth
    // callback failed: " in front of its own.
    co_return std::unexpected(policy::extract_api_error_message(text ? std::string_view(*text) : std::string_view()));
}

asio::awaitable<std::expected<OAuthCallbackResponse, std::string>> SignIn::exchange_oauth_code(
    std::string code, std::string redirect_uri, std::string oauth_state, std::string fingerprint) {
    const std::string url = core_.api_base_url() + "/auth/desktop/callback";
    // The request is filled by position, so this order must follow the fields of
    // OAuthCallbackRequest.
    Call call = sign_in_post(url, platform::json::to_text(OAuthCallbackRequest{code, redirect_uri, oauth_state, fingerprint}));
    auto sent = co_await core_.transport().send_with_transport_retry(std::move(call));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    const int status = sent->head.status;
    auto text = co_await sent->response.read_all();
    if (status >= 200 && status <= 299) {
        observability::set_command_stage("auth.oauth_response");
        if (!text) co_return fail(RESPONSE_BODY_FAILED);
        auto reply = read_reply<OAuthCallbackResponse>(*text);
        if (!reply) co_return fail(reply.error().code);
        co_return std::move(*reply);
    }
    co_return std::unexpected("OAuth callback failed: " +
                              policy::extract_api_error_message(text ? std::string_view(*text) : std::string_view()));
}

}  // namespace auth::service
