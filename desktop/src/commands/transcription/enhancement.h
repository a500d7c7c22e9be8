// The automatic enhancement of a dictation: with `output.auto_enhance_prompt`
// on, a cloud-transcribed text is rewritten by the polish service in its
// "prompt" mode before delivery, its dictionary terms protected behind
// placeholders. It never fails a dictation: whatever goes wrong, the
// corrected transcript is delivered and the page gets one "injection-notice".
#pragma once

#include "application/history.h"
#include "auth/account_session.h"
#include "storage/config_state.h"
#include "transcription/latency.h"
#include "vocabulary/policy.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace commands::transcription {

inline constexpr std::string_view ENHANCE_NO_TEXT = "Enhance Prompt returned no text";
inline constexpr std::string_view ENHANCE_TERM_PRESERVED_MESSAGE =
    "Enhancement changed a saved term. Your corrected dictation was preserved.";
inline constexpr std::string_view ENHANCE_SKIPPED_MESSAGE =
    "Enhance Prompt skipped: dictation exceeds 5,000 characters. Your full original dictation is preserved.";

struct EnhancementInput {
    std::string final_text;  // the corrected transcript
    std::shared_ptr<const vocabulary::FrozenVocabulary> frozen_vocabulary;
    std::string mode;  // the transcription output's mode: "cloud" or "local"
    std::optional<auth::AccountSession> account;
    std::shared_ptr<auth::SharedAuthService> auth;
    std::shared_ptr<storage::ConfigState> config;
    std::string api_base_url;
    application::history::EventEmitter emit;
    std::optional<::transcription::latency::LatencyTrace> trace;
};

// The text to deliver: the restored rewrite, or the final text.
asio::awaitable<std::string> auto_enhance(EnhancementInput input);

}  // namespace commands::transcription
