// Recording a delivered dictation in the history: the record, what the
// take's frozen dictionary did to the text, and the page's notice that the
// history changed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"
#include "vocabulary/policy.h"

namespace application::history {

// Sends a named event to every window; failures are the sender's concern.
using EventEmitter = std::function<void(std::string_view event, const platform::shell::Json &payload)>;

// Everything the history record of one dictation needs besides the final
// text, filled by the dictation pipeline or the polish command.
struct HistoryCompletion {
    std::string id;  // the record's id; a second persist with it stores nothing
    std::optional<std::string> raw_text;
    std::optional<std::string> model;
    std::uint64_t duration_seconds = 0;
    std::optional<std::uint64_t> transcription_ms;
    std::shared_ptr<const vocabulary::FrozenVocabulary> frozen_vocabulary;
    bool counts = true;  // towards the usage statistics and active days

    // Appends the record and emits "transcription-recorded" (null payload)
    // when it was stored. True when stored with `counts` set; false when
    // stored without it or when this id was recorded before; the store's
    // error text when nothing could be stored. Blocking.
    std::expected<bool, std::string> persist(platform::shell::Shell *app, std::string text) &&;
    std::expected<bool, std::string> persist(const EventEmitter &emit, std::string text) &&;
};

// Maximal runs of characters without the Unicode White_Space property.
std::uint64_t word_count(std::string_view text);

}  // namespace application::history
