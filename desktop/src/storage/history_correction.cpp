// Corrections of past dictations: validation of the page's request, the
// replay and conflict checks, and storing the correction beside the text.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "storage/history.h"

#include "platform/util/time.h"
#include "platform/util/uuid.h"

namespace storage::history {

namespace {

constexpr std::string_view INVALID_IDENTITY = "Invalid correction identity";
constexpr std::string_view INVALID_TEXT = "A correction must contain 1–30,000 characters without control characters";
constexpr std::string_view INCOMPLETE_PHRASE = "Select a complete phrase to remember";
constexpr std::string_view INVALID_SELECTION = "Invalid correction selection";
constexpr std::string_view PHRASE_MISMATCH = "The selected phrase no longer matches the dictation";
constexpr std::string_view ONE_AT_A_TIME = "Remember one selected correction at a time";
constexpr std::string_view CORRECTION_NOT_ENCODED = "Invalid correction";
constexpr std::string_view REUSED = "Correction operation was reused with different content";
constexpr std::string_view CONFLICT = "HISTORY_CONFLICT: This dictation changed. Refresh before saving your correction.";
constexpr std::string_view CORRECTION_NO_LONGER_IN_HISTORY = "This dictation is no longer in history";
constexpr std::size_t MAX_CORRECTION_CHARS = 30000;
constexpr std::size_t MAX_PHRASE_CHARS = 255;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// The code points of UTF-8 text; an ill-formed sequence counts as one
// character (U+FFFD).
std::vector<UChar32> code_points(std::string_view text) {
    std::vector<UChar32> out;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    std::int32_t length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    while (at < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

bool is_blank(std::string_view text) {
    for (UChar32 c : code_points(text)) {
        if (!u_isUWhiteSpace(c)) {
            return false;
        }
    }
    return true;
}

bool is_refused_control(UChar32 c) {
    if (c == '\t' || c == '\n' || c == '\r') {
        return false;
    }
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_boundary(std::string_view text, std::size_t at) {
    return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

}  // namespace

std::optional<std::size_t> utf16_byte_offset(std::string_view text, std::uint64_t position) {
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    std::int32_t length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    std::uint64_t units = 0;
    while (at < length) {
        if (units == position) {
            return static_cast<std::size_t>(at);
        }
        if (units > position) {
            return std::nullopt;
        }
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        units += c > 0xFFFF ? 2 : 1;
    }
    if (units == position) {
        return text.size();
    }
    return std::nullopt;
}

Result<void> validate_correction(const HistoryCorrectionRequest &request) {
    if (!platform::util::Uuid::parse(request.operation_id) || request.id.empty() || request.id.size() > 128) {
        return refuse(INVALID_IDENTITY);
    }
    auto corrected = code_points(request.corrected_text);
    if (corrected.size() > MAX_CORRECTION_CHARS || code_points(request.expected_text).size() > MAX_CORRECTION_CHARS ||
        is_blank(request.corrected_text)) {
        return refuse(INVALID_TEXT);
    }
    for (UChar32 c : corrected) {
        if (is_refused_control(c)) {
            return refuse(INVALID_TEXT);
        }
    }
    if (!request.remember) {
        return {};
    }
    const auto &remember = *request.remember;
    const std::string &expected = request.expected_text;
    auto start = utf16_byte_offset(expected, remember.source_start);
    if (!start) {
        return refuse(INCOMPLETE_PHRASE);
    }
    if (remember.source.size() > std::numeric_limits<std::size_t>::max() - *start) {
        return refuse(INVALID_SELECTION);
    }
    std::size_t end = *start + remember.source.size();
    bool phrase_ok = !is_blank(remember.source) && !is_blank(remember.replacement) &&
                     code_points(remember.source).size() <= MAX_PHRASE_CHARS &&
                     code_points(remember.replacement).size() <= MAX_PHRASE_CHARS && end <= expected.size() &&
                     is_boundary(expected, *start) && is_boundary(expected, end) &&
                     std::string_view(expected).substr(*start, end - *start) == remember.source;
    if (!phrase_ok) {
        return refuse(PHRASE_MISMATCH);
    }
    std::string replaced = expected.substr(0, *start) + remember.replacement + expected.substr(end);
    if (replaced != request.corrected_text) {
        return refuse(ONE_AT_A_TIME);
    }
    return {};
}

Result<TranscriptionRecord> HistoryRepository::correct(const HistoryCorrectionRequest &request,
                                                       const RememberStep &remember) {
    if (auto valid = validate_correction(request); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    std::string hash;
    try {
        hash = quillory_contracts::history_correction_request_hash(request);
    } catch (const std::exception &) {
        return refuse(CORRECTION_NOT_ENCODED);
    }
    auto guard = IO_LOCK.lock();
    if (guard.poisoned()) {
        return refuse("History storage is unavailable");
    }
    auto document = load();
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    auto found = std::find_if(document->records.begin(), document->records.end(),
                              [&](const TranscriptionRecord &record) { return record.id == request.id; });
    if (found == document->records.end()) {
        return refuse(CORRECTION_NO_LONGER_IN_HISTORY);
    }
    TranscriptionRecord &record = *found;
    if (record.correction_operation_id == request.operation_id) {
        if (record.correction_request_hash == hash) {
            return record;
        }
        return refuse(REUSED);
    }
    const std::string &current = record.corrected_text ? *record.corrected_text : record.text;
    if (current != request.expected_text) {
        return refuse(CONFLICT);
    }
    if (remember) {
        if (auto remembered = remember(record); !remembered) {
            return std::unexpected(std::move(remembered.error()));
        }
    }
    record.corrected_text = request.corrected_text;
    record.corrected_at = platform::util::rfc3339_utc(clock_->now());
    record.correction_operation_id = request.operation_id;
    record.correction_request_hash = hash;
    if (document->revision < MAX_REVISION) {
        ++document->revision;
    }
    TranscriptionRecord result = record;
    if (auto saved = save(*document); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return result;
}

}  // namespace storage::history
