#pragma once
// Which legacy entries were created automatically, and which of those
// nobody has reviewed.

#include <optional>

#include "vocabulary/mod.h"

namespace vocabulary::audit {

inline constexpr std::string_view HIGH_RISK = "high";
inline constexpr std::string_view UNREVIEWED_REASON =
    "Legacy auto-detected entry with no review metadata; likely created by the old widget auto-accept flow";

bool is_auto_detected_entry(const VocabularyEntry& entry);
std::optional<VocabularyAuditItem> audit_auto_detected_entry(const VocabularyEntry& entry);

}  // namespace vocabulary::audit
