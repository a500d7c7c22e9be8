/*
 * Rewrites text through the cloud service and delivers the result like a dictation. The command
 * binding collects the mode, the account service and the base URL, then awaits a coroutine that
 * reserves a recording session, reads the newest history text, swaps protected words for
 * placeholders, calls the service, restores the words and hands the text to delivery. Failures
 * travel as plain strings in std::expected and become a structured error only at the command
 * boundary. The session lease and the account session gathered on the way are both moved into the
 * delivery, so nothing after that step may use them.
 */
#include "commands/polish.h"

#include "application/delivery.h"
#include "application/http.h"
#include "audio/seams.h"
#include "auth/service.h"
#include "commands/recording.h"
#include "commands/statistics.h"
#include "commands/window.h"
#include "contracts/native_error.h"
#include "injection/linux.h"
#include "main/managed_state.h"
#include "observability/app_headers.h"
#include "observability/command_span.h"
#include "observability/http.h"
#include "platform/json/record.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/hand_over.h"
#include "platform/unicode/text.h"
#include "platform/util/uuid.h"
#include "transcription/hints.h"
#include "vocabulary/mod.h"


// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


namespace commands::polish {

// Sits in the namespace of the struct, outside the anonymous one, so argument-dependent lookup on
// the Tag type can find it. The strings are the JSON member names, so renaming one changes the
// request.
inline auto json_schema(platform::json::Tag<PolishRequestBody>) {
    using namespace platform::json;
    return record<PolishRequestBody>("PolishRequestBody", field("text", &PolishRequestBody::text),
                                     field("mode", &PolishRequestBody::mode));
}

inline auto json_schema(platform::json::Tag<PolishResponseBody>) {
    using namespace platform::json;
    return record<PolishResponseBody>("PolishResponseBody", field("polished", &PolishResponseBody::polished));
}

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::commands::polish";

using Json = nlohmann::json;

// Truncates to whole milliseconds, so 1,999 microseconds give 1. A negative span becomes 0,
// because the cast to unsigned would turn it into a huge number.
std::uint64_t whole_ms(platform::runtime::Duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Drops all trailing slashes before joining, so a base ending in "//" still gives a single slash
// before "polish".
std::string polish_url(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/polish";
}

// The newest history entry's text, read on the blocking pool.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> newest_text() {
    // A success can still hold no text, when the history has none; the caller has to test for that
    // separately from a failed read.
    auto latest = [] { return commands::statistics::latest_history_text(); };
    auto read = co_await platform::runtime::run_blocking(platform::runtime::process_runtime(), latest);
    if (!read) co_return std::unexpected(read.error());
    co_return std::move(*read);
}

// The dictionary's protected words; a dictionary that cannot be opened only
// turns the protection off.
std::vector<std::string> protected_words() {
    auto repository = vocabulary::v2_repository();
    if (!repository) return {};
    // A failed freeze is handled like a failed open: the empty list means the text goes out
    // without placeholders, and the polish continues.
    auto frozen = (*repository)->freeze(quillory_contracts::VocabularyContext{});
    if (!frozen) return {};
    return (*frozen)->protected_terms();
}

}  // namespace

std::expected<PolishMode, std::string> parse_mode(std::string_view text) {
    if (text == "standard") return PolishMode::Standard;
    if (text == "prompt") return PolishMode::Prompt;
    return std::unexpected("Unknown polish mode: " + std::string(text));
}

// The inverse of parse_mode: the text given here parses back to the same mode.
std::string_view mode_text(PolishMode mode) { return mode == PolishMode::Prompt ? "prompt" : "standard"; }

// Besides failure texts and the log, this becomes the model name of the history entry.
std::string_view label(PolishMode mode) { return mode == PolishMode::Prompt ? "Enhance Prompt" : "Polish"; }

std::expected<void, std::string> validate_polish_input(std::string_view text) {
    // Counts characters rather than bytes: 5,000 two-byte letters pass although they take 10,000
    // bytes, while 5,001 ASCII letters fail.
    if (platform::unicode::scalar_count(text) > MAX_INPUT_CHARS) return std::unexpected(std::string(INPUT_TOO_LONG));
    return {};
}

std::string map_api_error(int status, std::string_view body) {
    // These two statuses are decided before the body is parsed, so whatever the service wrote
    // there is ignored.
    if (status == 401) return auth::SIGN_IN_FOR_POLISH;
    if (status == 429) return std::string(RATE_LIMITED);
    // Exceptions are switched off, so a body that is not JSON, such as an HTML error page, yields
    // a discarded value. That is no object, and the generic text with the status is used.
    const Json value = Json::parse(body, nullptr, false);
    if (value.is_object()) {
        for (const char *member : {"detail", "message"}) {
            // A member of another type is passed over: with a list in "detail" and "busy" in
            // "message", the result is "busy".
            const auto found = value.find(member);
            if (found != value.end() && found->is_string()) return found->get<std::string>();
        }
    }
    return "Polish failed (HTTP " + std::to_string(status) + ")";
}

asio::awaitable<std::expected<PolishReply, std::string>> call_polish_api(std::string api_base_url,
                                                                         std::shared_ptr<auth::SharedAuthService> auth,
                                                                         std::string text, PolishMode mode) {
    // Three results are possible: a failure, no token at all, which asks the user to sign in, or a
    // token together with the session generation it belongs to.
    auto token = co_await auth->service().access_token_for_request();
    if (!token) co_return std::unexpected(token.error());
    if (!*token) co_return std::unexpected(std::string(auth::SIGN_IN_FOR_POLISH));

    std::optional<auth::AccountSession> session;
    {
        // The lock is held to the end of this block, so the checks below see one state, and it is
        // released before the network wait.
        auto read = co_await auth->lock.async_read();
        const auth::AuthState state = auth->service().get_state();
        // Fetching the token was a suspension point, so the account may have changed since. A
        // token of generation 4 against a state of generation 5 stops here, before any text is
        // sent.
        if (state.status != auth::AuthStatus::authenticated || state.session_generation != (*token)->generation)
            co_return std::unexpected(std::string(auth::SUPERSEDED));
        if (!state.user || state.user->id.empty()) co_return std::unexpected(std::string(auth::SIGN_IN_FOR_POLISH));
        session = auth::AccountSession{state.user->id, auth->service().guard(state.session_generation)};
        if (auto current = session->guard.commit(); !current) co_return std::unexpected(current.error());
    }

    const std::string url = polish_url(api_base_url);
    auto client = application::http::client(application::http::POLISH);
    if (!client) co_return std::unexpected(client.error());

    auto request = platform::http::Request::post_json(
        url, platform::json::to_text(PolishRequestBody{std::move(text), std::string(mode_text(mode))}));
    // The token string is moved out here; code below must take the generation from the session
    // guard and not expect the token to be intact.
    request.bearer_token = std::move((*token)->token);
    request.headers.emplace_back("Accept", "application/json");
    const auto &clock = client->clock();
    // Start and end are both read from the client's own clock, as times of different clocks cannot
    // be subtracted.
    const auto started = clock.now();
    auto response = client->send(std::move(request));

    auto head = co_await response.head();
    if (!head) {
        const auto &error = head.error();
        // Recorded before the timeout is told apart, so timeouts are counted as outcomes too.
        observability::record_http_outcome_with_kind("POST", url, std::nullopt, whole_ms(clock.now() - started),
                                                     observability::classify_transport_error(error.text));
        if (error.is_timeout()) co_return std::unexpected(std::string(TIMED_OUT));
        co_return std::unexpected("Polish request failed: " + error.text);
    }
    observability::inspect_response_for_app_update(head->headers);
    const int status = head->status;
    // Recorded once the head has arrived, so the measured time leaves out reading the body.
    observability::record_http_outcome_with_kind("POST", url, static_cast<std::uint16_t>(status),
                                                 whole_ms(clock.now() - started), std::nullopt);

    // Read whatever the status is, because map_api_error looks in the body for its message.
    auto body = co_await response.read_all();
    if (!body) co_return std::unexpected("Failed to read Polish response: " + body.error().text);
    if (status == 401) {
        // The cloud refused the token: the session expires (keeping its
        // refresh credential) instead of handing the same token out again.
        if (auto rejected = co_await auth->service().reject_access_token_inner(session->guard.generation()); !rejected)
            platform::log::info(TARGET, "Could not mark the refused token: {}", rejected.error());
    }
    if (status < 200 || status > 299) co_return std::unexpected(map_api_error(status, *body));

    // The second check of the same guard: the account may have changed during the request, and a
    // rewrite made for the earlier one must not reach the new one.
    if (auto current = session->guard.commit(); !current) co_return std::unexpected(current.error());
    auto reply = platform::json::from_text<PolishResponseBody>(*body);
    if (!reply) co_return std::unexpected("Unexpected Polish response: " + reply.error());
    co_return PolishReply{std::move(*reply), std::move(*session)};
}

asio::awaitable<std::expected<PolishOutcome, std::string>> polish_last_transcription(PolishContext context,
                                                                                     std::string mode_argument) {
    // Parsed before a session is admitted, so an unknown mode never occupies the recording
    // registry.
    auto mode = parse_mode(mode_argument);
    if (!mode) co_return std::unexpected(mode.error());
    // One id serves both the registry and the history entry, which ties the take to its record.
    const std::string take_id = platform::util::new_uuid_v4_string();
    auto admitted = commands::recording::RECORDING_SESSIONS.admit(take_id, commands::recording::SessionKind::Polish);
    if (!admitted) co_return std::unexpected(admitted.error());
    // Owned by this coroutine until delivery takes it, so every early co_return below destroys the
    // lease.
    std::optional<commands::recording::SessionLease> lease(std::move(*admitted));

    auto newest = co_await newest_text();
    if (!newest) co_return std::unexpected(newest.error());
    if (!*newest || platform::unicode::trim_white_space(**newest).empty())
        co_return std::unexpected(std::string(NOTHING_TO_POLISH));
    // Kept untrimmed and unchanged to the end: it is the text that is measured, sent with
    // placeholders, stored as the raw text and used as the fallback.
    const std::string unpolished = std::move(**newest);
    if (auto valid = validate_polish_input(unpolished); !valid) co_return std::unexpected(valid.error());

    // Done before the service call, because the user may switch windows during that wait.
    auto save = [] { injection::linux::save_foreground_window(); };
    auto captured = co_await platform::runtime::run_blocking(platform::runtime::process_runtime(), save);
    if (!captured) co_return std::unexpected("Foreground capture failed: " + captured.error());
    // The session was admitted before two suspensions and may have ended meanwhile; this check
    // avoids sending text for a take that is no longer active.
    if (auto active = lease->ensure_active(); !active) co_return std::unexpected(active.error());

    const std::vector<std::string> words = protected_words();
    // The same object must make the placeholders and resolve them, so it lives across the service
    // call.
    const transcription::hints::ProtectedTranscript protected_text(unpolished, words);
    auto reply = co_await call_polish_api(context.api_base_url, context.auth, protected_text.text(), *mode);
    if (!reply) co_return std::unexpected(reply.error());

    std::string deliver_text;
    // A view into the reply's body, so the body must stay in place until restore has run; only the
    // session is moved out of the reply later.
    const std::string_view polished = platform::unicode::trim_white_space(reply->body.polished);
    if (auto restored = protected_text.restore(polished)) {
        deliver_text = std::move(*restored);
    } else {
        // Without an emitter the fallback still happens, just with no notice.
        if (context.emit)
            context.emit("injection-notice", Json{{"kind", "dictionary_term_preserved"}, {"message", TERM_PRESERVED_MESSAGE}});
        deliver_text = unpolished;
    }
    // The unpolished text is known to hold more than white space, so only an empty rewrite ends
    // here.
    if (deliver_text.empty()) co_return std::unexpected(std::string(label(*mode)) + " returned no text \u2014 please try again");

    // Logs lengths only, so the dictated words stay out of the log.
    platform::log::info(TARGET, "{} succeeded ({} chars -> {} chars), delivering via injection", label(*mode),
                        platform::unicode::scalar_count(unpolished), platform::unicode::scalar_count(deliver_text));

    // A polish is recorded in the history like any delivery, but it is no
    // second dictation in the usage statistics.
    application::history::HistoryCompletion completion;
    completion.id = take_id;
    // The history keeps the text from before the rewrite here; the rewritten text is passed to
    // delivery as its own argument.
    completion.raw_text = unpolished;
    completion.model = std::string(label(*mode));
    completion.duration_seconds = 0;
    completion.counts = false;
    auto delivery = application::delivery::deliver_transcript_for_account(
        context.app, &commands::window::surface_widget_window, std::move(completion), deliver_text, std::move(*lease), std::move(reply->session), true, {});
    // Moving from the lease leaves an emptied object in the optional; it is dropped here so this
    // coroutine keeps none while it waits.
    lease.reset();
    // Two layers of failure: the outer one means the task itself failed, the inner one carries
    // delivery's own message. Text left on the clipboard is still a success.
    auto delivered = co_await delivery.join();
    if (!delivered) co_return std::unexpected(std::string("Text delivery task failed"));
    if (!*delivered) co_return std::unexpected(delivered->error());
    co_return PolishOutcome{std::move(deliver_text), (*delivered)->left_on_clipboard ? "clipboard" : "injected"};
}

platform::shell::Json polish_error(std::string_view failure) {
    quillory_contracts::NativeError error;
    // INPUT_TOO_LONG gives its own code, and the message then starts at "Polish supports". "Polish
    // timed out" and other texts give POLISH_FAILED and are kept whole.
    error.code = failure.starts_with("POLISH_INPUT_TOO_LONG:") ? "POLISH_INPUT_TOO_LONG" : "POLISH_FAILED";
    error.message = failure.starts_with(INPUT_TOO_LONG_PREFIX) ? std::string(failure.substr(INPUT_TOO_LONG_PREFIX.size()))
                                                               : std::string(failure);
    error.recovery = quillory_contracts::Recovery::resolve_locally;
    return platform::json::to_value(error);
}

platform::shell::CommandResult polish_last_transcription_command(platform::shell::Invocation &call) {
    auto mode = platform::shell::arg<std::string>(call, "mode");
    if (!mode) return std::unexpected(mode.error());
    auto account = platform::shell::state<auth::SharedAuthService>(call, "auth_service");
    if (!account) return std::unexpected(account.error());
    auto base = platform::shell::state<app_main::ApiBaseUrl>(call, "api_base_url");
    if (!base) return std::unexpected(base.error());
    PolishContext context;
    context.app = call.shell;
    context.auth = *account;
    context.api_base_url = (*base)->value;
    // The event handle is optional; when none is registered, emit stays empty. The closure copies
    // the handle because it travels with the context into the coroutine.
    if (auto handle = call.states->find<::audio::AppHandle>()) {
        context.emit = [handle](std::string_view event, const Json &payload) {
            (void)handle->emit(event, nlohmann::ordered_json(payload));
        };
    }
    return platform::shell::await_task(
            call, platform::runtime::process_runtime(),
            observability::command_span<PolishOutcome>("polish_last_transcription",
                                                       polish_last_transcription(std::move(context), std::move(*mode))),
            [](const auto &result) -> platform::shell::CommandResult {
                // The outer check catches a failure of the awaited task, the next one a failure of
                // the polish; the page gets both in the same shape.
                if (!result) return std::unexpected(polish_error(result.error()));
                if (!*result) return std::unexpected(polish_error(result->error()));
                return Json{{"text", (*result)->text}, {"delivered", (*result)->delivered}};
            });
}

}  // namespace commands::polish
