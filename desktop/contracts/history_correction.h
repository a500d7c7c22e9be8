#pragma once
// The page's correction of one history entry (argument `request` of
// `history_correct`), module history_correction.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/record.h"

namespace quillory_contracts {

// One replacement for the dictionary to learn. source_start counts UTF-16
// code units of expected_text, as the page counts string positions.
struct RememberCorrection {
    std::string source;
    std::string replacement;
    std::uint64_t source_start = 0;
    bool operator==(const RememberCorrection&) const = default;
};

inline auto json_schema(platform::json::Tag<RememberCorrection>) {
    using namespace platform::json;
    return record<RememberCorrection>("RememberCorrection",
        field("source", &RememberCorrection::source),
        field("replacement", &RememberCorrection::replacement),
        field("sourceStart", &RememberCorrection::source_start));
}

struct HistoryCorrectionRequest {
    std::string id;
    std::string operation_id;
    std::string expected_text;
    std::string corrected_text;
    std::optional<RememberCorrection> remember;
    bool operator==(const HistoryCorrectionRequest&) const = default;
};

inline auto json_schema(platform::json::Tag<HistoryCorrectionRequest>) {
    using namespace platform::json;
    return record<HistoryCorrectionRequest>("HistoryCorrectionRequest",
        field("id", &HistoryCorrectionRequest::id),
        field("operationId", &HistoryCorrectionRequest::operation_id),
        field("expectedText", &HistoryCorrectionRequest::expected_text),
        field("correctedText", &HistoryCorrectionRequest::corrected_text),
        nullable("remember", &HistoryCorrectionRequest::remember));
}

// The lower-case hexadecimal SHA-256 of the request's compact text as this
// library writes it ("remember":null when absent). It depends on the
// request's values only, not on the member order, spacing or extra members
// of the text the page sent.
std::string history_correction_request_hash(const HistoryCorrectionRequest& request);

}  // namespace quillory_contracts
