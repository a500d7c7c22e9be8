/*
 * Classifies vocabulary entries by two optional fields, the category and the review time.
 */
#include "vocabulary/audit.h"

#include "platform/util/text.h"

namespace vocabulary::audit {

bool is_auto_detected_entry(const VocabularyEntry& entry) {
    return entry.category && platform::util::ascii_iequals(*entry.category, "auto-detected");
}

// The category is not looked at: any entry without a review time becomes a high-risk finding.
std::optional<VocabularyAuditItem> audit_auto_detected_entry(const VocabularyEntry& entry) {
    if (entry.audit_reviewed_at) {
        return std::nullopt;
    }
    return VocabularyAuditItem{entry, std::string(HIGH_RISK), std::string(UNREVIEWED_REASON)};
}

}  // namespace vocabulary::audit
