#include "transcription/mod.h"

#include "platform/unicode/text.h"

#include <utility>

namespace transcription {
namespace {

// The run of `c` at the end of `text`: where it starts, and how many it holds.
std::pair<std::size_t, std::size_t> trailing_run(std::string_view text, char32_t c) {
    std::size_t start = text.size();
    std::size_t count = 0;
    while (start > 0) {
        // Back to the lead byte of the scalar value that ends at `start`.
        std::size_t before = start - 1;
        while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80 && start - before < 4) {
            --before;
        }
        std::size_t pos = before;
        if (platform::unicode::decode_next(text, pos) != c || pos != start) break;
        start = before;
        ++count;
    }
    return {start, count};
}

}  // namespace

std::optional<std::string> strip_trailing_run(std::string_view text, char32_t c, std::size_t minimum) {
    if (text.empty()) return std::nullopt;
    const auto [start, count] = trailing_run(text, c);
    if (count < minimum) return std::nullopt;
    return std::string(text.substr(0, start));
}

std::string clean_transcript(std::string_view text) {
    std::string cleaned(platform::unicode::trim_white_space(text));
    for (;;) {
        // The start is trimmed already, so this only trims the end.
        cleaned = std::string(platform::unicode::trim_white_space(cleaned));
        std::optional<std::string> stripped = strip_trailing_run(cleaned, U'\u2026', 1);
        if (!stripped) stripped = strip_trailing_run(cleaned, U'.', 2);
        if (!stripped) stripped = strip_trailing_run(cleaned, U'\u3002', 2);
        if (!stripped) return cleaned;
        cleaned = std::move(*stripped);
    }
}

}  // namespace transcription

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
