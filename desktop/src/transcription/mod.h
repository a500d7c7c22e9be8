// The selected transcription engine and what every engine's text passes
// through before anything else sees it.
//
// `TranscriberKind` is the engine a take runs on: the cloud service or one
// of the local engines. A copy shares the loaded model (every engine holds
// it by reference count), so a take works on its own copy, taken with the
// engine slot locked only for the copy, and keeps its model alive even when
// the user selects another engine meanwhile. Local inference runs as one job
// on the blocking pool; the cloud path stays on the calling task except for
// its WAV encoding. The clean-up of every engine's text is in
// transcription/mod_cleanup.h.
#pragma once

#include "auth/account_session.h"
#include "transcription/groq.h"
#include "transcription/latency.h"
#include "transcription/mod_cleanup.h"
#include "transcription/nemotron.h"
#include "transcription/parakeet.h"
#include "transcription/whisper.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace transcription {

inline constexpr std::string_view NEMOTRON_NEEDS_STREAM = "Nemotron requires an active streaming recording";

// The text of one take and where it came from.
struct TranscriptionOutput {
    std::string text;                        // cleaned, possibly empty
    std::optional<std::string> language;     // cloud: the service's; Whisper: the configured one
    std::optional<std::uint64_t> duration_ms;  // cloud only: the service's own processing time
    std::string mode;                        // "cloud" or "local"
    bool operator==(const TranscriptionOutput &) const = default;
};

// One of the local engines.
struct LocalTranscriber {
    std::variant<whisper::WhisperTranscriber, nemotron::NemotronTranscriber, parakeet::ParakeetTranscriber> engine;

    // Without hints. The streaming engine is fed while the take records and
    // refuses a finished take.
    asio::awaitable<std::expected<std::string, std::string>> transcribe_blocking(std::vector<float> samples) const;
};

struct TranscriberKind {
    std::variant<groq::GroqTranscriber, LocalTranscriber> engine;

    static TranscriberKind cloud(groq::GroqTranscriber engine) { return {std::move(engine)}; }
    template <class Local>
    static TranscriberKind local(Local engine) {
        return {LocalTranscriber{std::move(engine)}};
    }

    bool is_cloud() const { return std::holds_alternative<groq::GroqTranscriber>(engine); }
    const LocalTranscriber *local_engine() const { return std::get_if<LocalTranscriber>(&engine); }
    template <class Engine>
    const Engine *local_as() const {
        const LocalTranscriber *local = local_engine();
        return local ? std::get_if<Engine>(&local->engine) : nullptr;
    }

    // One finished take. A given account session must still be current,
    // for local engines too. `hint_words` go to the cloud service only with
    // `cloud_hints`; the Whisper engine always gets them; the others take
    // none.
    asio::awaitable<std::expected<TranscriptionOutput, std::string>> transcribe_for_account_with_vocabulary(
        std::vector<float> samples, std::optional<latency::LatencyTrace> trace,
        std::optional<auth::AccountSession> account, std::vector<std::string> hint_words, bool cloud_hints) const;
};

}  // namespace transcription
