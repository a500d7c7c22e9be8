#include "transcription/mod.h"

#include <utility>

namespace transcription {

asio::awaitable<std::expected<std::string, std::string>> LocalTranscriber::transcribe_blocking(
    std::vector<float> samples) const {
    if (const auto *whisper = std::get_if<whisper::WhisperTranscriber>(&engine))
        co_return co_await whisper->transcribe_blocking(std::move(samples));
    if (const auto *parakeet = std::get_if<parakeet::ParakeetTranscriber>(&engine))
        co_return co_await parakeet->transcribe_blocking(std::move(samples));
    co_return std::unexpected(std::string(NEMOTRON_NEEDS_STREAM));
}

asio::awaitable<std::expected<TranscriptionOutput, std::string>> TranscriberKind::transcribe_for_account_with_vocabulary(
    std::vector<float> samples, std::optional<latency::LatencyTrace> trace, std::optional<auth::AccountSession> account,
    std::vector<std::string> hint_words, bool cloud_hints) const {
    if (account)
        if (auto current = account->guard.commit(); !current) co_return std::unexpected(current.error());

    if (const auto *cloud = std::get_if<groq::GroqTranscriber>(&engine)) {
        std::vector<std::string> keywords;
        if (cloud_hints) keywords = std::move(hint_words);
        auto reply = co_await cloud->transcribe_timed_with_vocabulary(std::move(samples), std::move(trace),
                                                                      std::move(account), std::move(keywords));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return TranscriptionOutput{clean_transcript(reply->text), std::move(reply->language), reply->duration_ms,
                                      "cloud"};
    }

    const LocalTranscriber &local = std::get<LocalTranscriber>(engine);
    if (const auto *whisper = std::get_if<whisper::WhisperTranscriber>(&local.engine)) {
        auto text = co_await whisper->transcribe_with_vocabulary(std::move(samples), std::move(hint_words));
        if (!text) co_return std::unexpected(std::move(text.error()));
        co_return TranscriptionOutput{std::move(*text), whisper->language(), std::nullopt, "local"};
    }
    auto text = co_await local.transcribe_blocking(std::move(samples));
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return TranscriptionOutput{std::move(*text), std::nullopt, std::nullopt, "local"};
}

}  // namespace transcription
