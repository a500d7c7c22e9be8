#include "application/history.h"

#include <chrono>

#include "platform/unicode/text.h"
#include "platform/util/time.h"
#include "storage/history.h"

namespace application::history {

std::uint64_t word_count(std::string_view text) {
    std::uint64_t words = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const bool white = platform::unicode::is_white_space(platform::unicode::decode_next(text, pos));
        if (!white && !in_word) ++words;
        in_word = !white;
    }
    return words;
}

std::expected<bool, std::string> HistoryCompletion::persist(platform::shell::Shell *app, std::string text) && {
    EventEmitter emit = [app](std::string_view event, const platform::shell::Json &payload) {
        if (app) (void)app->emit(event, payload);
    };
    return std::move(*this).persist(emit, std::move(text));
}

std::expected<bool, std::string> HistoryCompletion::persist(const EventEmitter &emit, std::string text) && {
    // The trace describes what the dictionary did to the recognised text,
    // so its offsets point into that text when the pipeline supplied it.
    const bool raw_usable = raw_text && !platform::unicode::trim_white_space(*raw_text).empty();
    const std::string_view source = raw_usable ? std::string_view(*raw_text) : std::string_view(text);

    storage::history::TranscriptionRecord record;
    if (frozen_vocabulary) {
        auto preview = frozen_vocabulary->apply(source);
        record.dictionary_context = frozen_vocabulary->context;
        record.dictionary_library = frozen_vocabulary->library_id;
        record.dictionary_revision = preview.revision;
        record.dictionary_trace = std::move(preview.changes);
    }
    record.id = std::move(id);
    record.word_count = word_count(text);
    record.text = std::move(text);
    record.raw_text = std::move(raw_text);
    record.duration_seconds = duration_seconds;
    record.transcription_ms = transcription_ms;
    record.model = std::move(model);
    record.timestamp = platform::util::rfc3339_utc(std::chrono::system_clock::now());

    auto repository = storage::history::HistoryRepository::app();
    if (!repository) return std::unexpected(repository.error());
    auto appended = repository->append(std::move(record), counts);
    if (!appended) return std::unexpected(appended.error());
    if (!*appended) return false;
    if (emit) emit("transcription-recorded", nullptr);
    return counts;
}

}  // namespace application::history
