/*
 * Holds the history entry, the usage totals and the two views that carry them to the page.
 * HistoryPage nests entries and StatisticsSnapshot nests the totals, and each nested part is
 * written by its own schema. The outer members are camelCase while the nested ones keep the
 * snake_case keys of the stored form. A key changed in the entry or the totals therefore changes
 * both the files and what the page receives.
 */
#pragma once
// The dictation history: one entry per delivered dictation, the usage totals
// (both also the stored forms of the history files, snake_case keys), and
// the history and statistics views for the page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/vocabulary.h"
#include "platform/json/record.h"

namespace quillory_contracts {

// The correction and dictionary members are left out of the text when
// absent; "raw_text", "transcription_ms" and "model" are written as null.
// An empty dictionary trace is present and written as [].
struct TranscriptionRecord {
    std::string id;
    std::string text;
    std::optional<std::string> raw_text;
    std::optional<std::string> corrected_text;
    std::optional<std::string> corrected_at;
    std::optional<std::string> correction_operation_id;
    std::optional<std::string> correction_request_hash;
    // Nested in this snake_case record, but its own keys are camelCase, such as applicationId.
    std::optional<VocabularyContext> dictionary_context;
    std::optional<std::string> dictionary_library;
    std::optional<std::uint64_t> dictionary_revision;
    std::optional<std::vector<VocabularyChange>> dictionary_trace;
    std::uint64_t word_count = 0;
    std::uint64_t duration_seconds = 0;
    std::optional<std::uint64_t> transcription_ms;
    std::optional<std::string> model;
    std::string timestamp;
    // An absent optional never equals a present one, so a record without a dictionary trace
    // differs from one whose trace is an empty list.
    bool operator==(const TranscriptionRecord&) const = default;
};

inline auto json_schema(platform::json::Tag<TranscriptionRecord>) {
    using namespace platform::json;
    using R = TranscriptionRecord;
    // An absent value shows the difference between nullable and omittable: with model and
    // corrected_at both absent, the text has "model":null and no "corrected_at" key.
    return record<R>("TranscriptionRecord",
        field("id", &R::id),
        field("text", &R::text),
        nullable("raw_text", &R::raw_text),
        omittable("corrected_text", &R::corrected_text),
        omittable("corrected_at", &R::corrected_at),
        omittable("correction_operation_id", &R::correction_operation_id),
        omittable("correction_request_hash", &R::correction_request_hash),
        omittable("dictionary_context", &R::dictionary_context),
        omittable("dictionary_library", &R::dictionary_library),
        omittable("dictionary_revision", &R::dictionary_revision),
        omittable("dictionary_trace", &R::dictionary_trace),
        field("word_count", &R::word_count),
        field("duration_seconds", &R::duration_seconds),
        nullable("transcription_ms", &R::transcription_ms),
        nullable("model", &R::model),
        field("timestamp", &R::timestamp));
}

struct UsageStats {
    std::uint64_t total_words = 0;
    std::uint64_t total_seconds = 0;
    std::uint64_t total_sessions = 0;
    // Neither date has a value in a default UsageStats, and the text then has null for both while
    // the three totals are 0.
    std::optional<std::string> first_used;
    std::optional<std::string> last_used;
    bool operator==(const UsageStats&) const = default;
};

inline auto json_schema(platform::json::Tag<UsageStats>) {
    using namespace platform::json;
    return record<UsageStats>("UsageStats",
        field("total_words", &UsageStats::total_words),
        field("total_seconds", &UsageStats::total_seconds),
        field("total_sessions", &UsageStats::total_sessions),
        nullable("first_used", &UsageStats::first_used),
        nullable("last_used", &UsageStats::last_used));
}

// One page of history; next_offset is absent on the last page.
struct HistoryPage {
    std::vector<TranscriptionRecord> records;
    std::uint64_t total = 0;
    // Written as null when absent, unlike the omitted members of TranscriptionRecord. An offset of
    // 0 is a present value, so test has_value() and not the number.
    std::optional<std::uint64_t> next_offset;
    std::uint64_t revision = 0;
    bool operator==(const HistoryPage&) const = default;
};

inline auto json_schema(platform::json::Tag<HistoryPage>) {
    using namespace platform::json;
    return record<HistoryPage>("HistoryPage",
        field("records", &HistoryPage::records),
        field("total", &HistoryPage::total),
        nullable("nextOffset", &HistoryPage::next_offset),
        field("revision", &HistoryPage::revision));
}

struct StatisticsSnapshot {
    // Nested under "stats" and not merged, so the page reads stats.total_words beside revision and
    // streak.
    UsageStats stats;
    std::uint64_t revision = 0;
    std::uint64_t streak = 0;  // days
    bool operator==(const StatisticsSnapshot&) const = default;
};

inline auto json_schema(platform::json::Tag<StatisticsSnapshot>) {
    using namespace platform::json;
    return record<StatisticsSnapshot>("StatisticsSnapshot",
        field("stats", &StatisticsSnapshot::stats),
        field("revision", &StatisticsSnapshot::revision),
        field("streak", &StatisticsSnapshot::streak));
}

}  // namespace quillory_contracts
