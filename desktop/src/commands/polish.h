// Polish: the cloud rewrite of a text, in the mode "standard" (shown as
// Polish) or "prompt" (shown as Enhance Prompt). The service call is shared
// with the automatic enhancement of a dictation; the command
// `polish_last_transcription` rewrites the newest history entry and
// delivers the result as a take of its own in the recording registry, so it
// never overlaps a recording. Dictionary words that must keep their
// spelling travel as placeholders; when the service damages one, the
// unpolished text is delivered instead, with a notice.
#pragma once

#include "application/history.h"
#include "auth/account_session.h"
#include "platform/shell/invocation.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::shell {
class Shell;
}

namespace commands::polish {

inline constexpr std::size_t MAX_INPUT_CHARS = 5000;
inline constexpr std::string_view INPUT_TOO_LONG_PREFIX = "POLISH_INPUT_TOO_LONG: ";
inline constexpr std::string_view INPUT_TOO_LONG =
    "POLISH_INPUT_TOO_LONG: Polish supports up to 5,000 characters. Your full original dictation is preserved.";
inline constexpr std::string_view TIMED_OUT = "Polish timed out \u2014 please try again";
inline constexpr std::string_view RATE_LIMITED = "Polish is rate limited \u2014 too many requests. Try again in a minute";
inline constexpr std::string_view NOTHING_TO_POLISH = "Nothing to polish yet \u2014 dictate something first";
inline constexpr std::string_view TERM_PRESERVED_MESSAGE =
    "Polish changed a saved term. Your original dictation was preserved.";

enum class PolishMode { Standard, Prompt };

// Exactly "standard" or "prompt"; else "Unknown polish mode: " + text.
std::expected<PolishMode, std::string> parse_mode(std::string_view text);
std::string_view mode_text(PolishMode mode);  // as sent to the service
std::string_view label(PolishMode mode);      // "Polish" or "Enhance Prompt"

struct PolishRequestBody {
    std::string text;
    std::string mode;
};

struct PolishResponseBody {
    std::string polished;
};

// More than 5,000 Unicode scalar values fails with INPUT_TOO_LONG.
std::expected<void, std::string> validate_polish_input(std::string_view text);

// The user's message for a refused request: 401 and 429 have their own, any
// other status the body's string "detail", else its string "message", else
// "Polish failed (HTTP <status>)".
std::string map_api_error(int status, std::string_view body);

struct PolishReply {
    PolishResponseBody body;
    auth::AccountSession session;  // the account the request was made for
};

// Sends the text to "<base>/polish" with the shared "Polish" client and the
// account's bearer token. A session change before the reply arrives fails
// the call and discards the reply.
asio::awaitable<std::expected<PolishReply, std::string>> call_polish_api(std::string api_base_url,
                                                                         std::shared_ptr<auth::SharedAuthService> auth,
                                                                         std::string text, PolishMode mode);

// The command's reply.
struct PolishOutcome {
    std::string text;
    std::string delivered;  // "injected" or "clipboard"
};

// What one run of the command works with.
struct PolishContext {
    platform::shell::Shell *app = nullptr;  // for delivery; may be null in tests
    application::history::EventEmitter emit;
    std::shared_ptr<auth::SharedAuthService> auth;
    std::string api_base_url;
};

// The command body: the outcome or a failure text.
asio::awaitable<std::expected<PolishOutcome, std::string>> polish_last_transcription(PolishContext context,
                                                                                     std::string mode);

// The failure text as the page gets it: {"code", "message", "recovery"}.
platform::shell::Json polish_error(std::string_view failure);

// The IPC binding of `polish_last_transcription`, argument "mode".
platform::shell::CommandResult polish_last_transcription_command(platform::shell::Invocation &call);

}  // namespace commands::polish
