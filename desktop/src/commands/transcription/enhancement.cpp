#include "commands/transcription/enhancement.h"

#include "commands/polish.h"
#include "commands/transcription_internal.h"
#include "observability/command_stage.h"
#include "platform/log/log.h"
#include "platform/unicode/text.h"
#include "transcription/hints.h"

namespace commands::transcription {

using detail::TARGET;

namespace {

void notice(const EnhancementInput &input, std::string_view kind, std::string_view message) {
    if (input.emit) input.emit("injection-notice", nlohmann::json{{"kind", kind}, {"message", message}});
}

// The rewrite, restored; or the failure text that keeps the final text.
asio::awaitable<std::expected<std::expected<std::string, std::string>, std::string>> rewrite(
    const EnhancementInput &input, const ::transcription::hints::ProtectedTranscript &protected_text) {
    using Result = std::expected<std::expected<std::string, std::string>, std::string>;
    if (input.account)
        if (auto current = input.account->guard.commit(); !current) co_return Result(std::unexpect, current.error());
    if (auto valid = polish::validate_polish_input(protected_text.text()); !valid)
        co_return Result(std::unexpect, valid.error());
    auto reply = co_await polish::call_polish_api(input.api_base_url, input.auth, protected_text.text(),
                                                  polish::PolishMode::Prompt);
    if (!reply) co_return Result(std::unexpect, reply.error());
    const std::string_view trimmed = platform::unicode::trim_white_space(reply->body.polished);
    if (trimmed.empty()) co_return Result(std::unexpect, std::string(ENHANCE_NO_TEXT));
    if (auto current = reply->session.guard.commit(); !current) co_return Result(std::unexpect, current.error());
    platform::log::info(TARGET, "Auto-enhance succeeded ({} -> {} chars)",
                        platform::unicode::scalar_count(input.final_text), platform::unicode::scalar_count(trimmed));
    co_return Result(protected_text.restore(trimmed));
}

}  // namespace

asio::awaitable<std::string> auto_enhance(EnhancementInput input) {
    std::vector<std::string> terms;
    if (input.frozen_vocabulary) terms = input.frozen_vocabulary->protected_terms();
    const ::transcription::hints::ProtectedTranscript protected_text(input.final_text, terms);

    observability::set_command_stage("dictation.enhancement");
    const bool enabled = input.config && input.config->snapshot().config.output.auto_enhance_prompt;
    if (!enabled || input.mode != "cloud") co_return std::move(input.final_text);

    std::optional<::transcription::latency::StageTimer> stage;
    if (input.trace) stage.emplace(input.trace->stage("auto_enhance"));

    auto outcome = co_await rewrite(input, protected_text);
    if (outcome && *outcome) co_return std::move(**outcome);
    if (outcome) {
        notice(input, "dictionary_term_preserved", ENHANCE_TERM_PRESERVED_MESSAGE);
        co_return std::move(input.final_text);
    }
    const std::string &failure = outcome.error();
    if (failure.starts_with(polish::INPUT_TOO_LONG_PREFIX)) {
        notice(input, "auto_enhance_skipped", ENHANCE_SKIPPED_MESSAGE);
    } else {
        platform::log::warn(TARGET, "Auto-enhance failed ({}); delivering raw transcript", failure);
        notice(input, "auto_enhance_failed",
               "Enhance Prompt failed (" + failure + ") \u2014 your original dictation is preserved");
    }
    co_return std::move(input.final_text);
}

}  // namespace commands::transcription
