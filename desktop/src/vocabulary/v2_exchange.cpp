// A library written out as a JSON backup or a CSV file of corrections, and
// such a text read back into a preview of what an import would add.

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "platform/json/writer.h"
#include "platform/unicode/text.h"
#include "platform/util/text.h"
#include "vocabulary/v2.h"

namespace vocabulary::v2 {
namespace {

using quillory_contracts::VocabularyImportPreview;

constexpr std::string_view CHOOSE_FORMAT = "Choose JSON or CSV";
constexpr std::string_view IMPORT_TOO_LARGE = "Import is limited to 8 MB";
constexpr std::string_view NOT_UTF8 = "Import file is not valid UTF-8 text";
// Spreadsheet programs and editors often begin a UTF-8 file with one.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view INVALID_JSON = "Invalid dictionary JSON backup";
constexpr std::string_view UNSUPPORTED_BACKUP = "Unsupported dictionary backup format or version";
constexpr std::string_view CSV_HEADERS = "CSV requires original and replacement headers";
constexpr std::string_view INVALID_CSV_ROW = "Invalid CSV row";
constexpr std::string_view CASE_SENSITIVE_CELL = "caseSensitive must be true or false";
constexpr std::string_view ENABLED_CELL = "enabled must be true or false";
constexpr std::string_view TOO_MANY_ROWS = "Import exceeds 10,000 rules";
constexpr std::string_view UNVERSIONED_WARNING = "Imported an earlier unversioned backup.";
constexpr std::string_view CSV_WARNING = "CSV imports create global corrections. JSON preserves advanced settings.";
constexpr std::string_view DUPLICATE_WARNING = "Duplicate correction imported paused: ";
constexpr std::string_view BACKUP_FORMAT = "quillory-vocabulary";
// What the export's formula guard puts before a cell, and what a cell may
// begin with to get it.
constexpr char FORMULA_GUARD = '\'';
constexpr std::string_view GUARDED_STARTS = "\t\r@+-='";

// "Skipped 3 duplicate words." and the like.
std::string skipped_text(std::size_t count, std::string_view one, std::string_view many) {
    return "Skipped " + std::to_string(count) + " duplicate " + std::string(count == 1 ? one : many) + ".";
}

// The key under which two spellings are one word: the same text in one
// normal form, ignoring case, spacing and the kind of apostrophe, at the
// same scope.
std::string word_key(std::string_view spelling, const VocabularyScope& scope) {
    return policy::identity(platform::unicode::trim_white_space(spelling),
                            quillory_contracts::VocabularyMatchMode::normalized_phrase, false) +
           '\x00' + scope.language.value_or("\x01") + '\x00' + scope.profile_id.value_or("\x01");
}

// A cell as it was before the export guarded it against spreadsheet
// formulas.
std::string unguarded(std::string cell) {
    if (cell.size() >= 2 && cell.front() == FORMULA_GUARD &&
        GUARDED_STARTS.find(cell[1]) != std::string_view::npos) {
        cell.erase(0, 1);
    }
    return cell;
}

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

std::string export_csv(const VocabularySnapshot& snapshot) {
    std::string out = "original,replacement,caseSensitive,enabled\n";
    for (const auto& rule : snapshot.rules) {
        out += csv_field(spreadsheet_safe(rule.original));
        out += ',';
        out += csv_field(spreadsheet_safe(rule.replacement));
        out += rule.case_sensitive ? ",true" : ",false";
        out += rule.enabled ? ",true\n" : ",false\n";
    }
    return out;
}

// Every object's members in byte order of their names, at every depth.
std::string export_json(const VocabularySnapshot& snapshot) {
    nlohmann::json document = nlohmann::json::object();
    document["format"] = BACKUP_FORMAT;
    document["version"] = 2;
    document["warnings"] = nlohmann::json::array();
    document["profiles"] = platform::json::to_value(snapshot.profiles);
    document["rules"] = platform::json::to_value(snapshot.rules);
    document["terms"] = platform::json::to_value(snapshot.terms);
    platform::json::Writer out(platform::json::Layout::pretty);
    out.generic(document);
    return out.take();
}

using Records = std::vector<std::vector<std::string>>;

// Fields separated by ",", optionally quoted with doubled quotes inside;
// records end at a line feed, a carriage return or both. An empty line is
// no record.
Records read_csv(std::string_view content) {
    Records records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    bool any = false;  // the current record has a character or a separator
    auto end_field = [&] {
        record.emplace_back(platform::unicode::trim_white_space(field));
        field.clear();
    };
    auto end_record = [&] {
        if (any) {
            end_field();
            records.push_back(std::move(record));
        }
        record.clear();
        field.clear();
        any = false;
    };
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < content.size() && content[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            end_field();
            any = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
                ++i;
            }
            end_record();
        } else {
            field += c;
            any = true;
        }
    }
    end_record();
    return records;
}

std::optional<std::size_t> column(const std::vector<std::string>& header, std::string_view name) {
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

Result<VocabularyImportPreview> read_csv_preview(std::string_view content) {
    const Records records = read_csv(content);
    if (records.empty()) {
        return std::unexpected(std::string(CSV_HEADERS));
    }
    const auto& header = records.front();
    const auto original = column(header, "original");
    const auto replacement = column(header, "replacement");
    if (!original || !replacement) {
        return std::unexpected(std::string(CSV_HEADERS));
    }
    const auto case_sensitive = column(header, "caseSensitive");
    const auto enabled = column(header, "enabled");
    auto flag = [](const std::string& cell) -> std::optional<bool> {
        if (cell == "true") return true;
        if (cell == "false") return false;
        return std::nullopt;
    };
    VocabularyImportPreview preview;
    for (std::size_t r = 1; r < records.size(); ++r) {
        const auto& record = records[r];
        if (record.size() != header.size()) {
            return std::unexpected(std::string(INVALID_CSV_ROW));
        }
        VocabularyTerm term = empty_term(unguarded(record[*replacement]));
        term.id = uuid();
        VocabularyRule rule = rule_from_alias(term, unguarded(record[*original]));
        rule.term_id.reset();
        if (case_sensitive) {
            const auto value = flag(record[*case_sensitive]);
            if (!value) {
                return std::unexpected(std::string(CASE_SENSITIVE_CELL));
            }
            rule.case_sensitive = *value;
        }
        if (enabled) {
            const auto value = flag(record[*enabled]);
            if (!value) {
                return std::unexpected(std::string(ENABLED_CELL));
            }
            rule.enabled = *value;
        }
        preview.rules.push_back(std::move(rule));
        if (preview.rules.size() > CSV_RULE_LIMIT) {
            return std::unexpected(std::string(TOO_MANY_ROWS));
        }
    }
    preview.warnings.emplace_back(CSV_WARNING);
    return preview;
}

Result<VocabularyImportPreview> read_json_preview(std::string_view content) {
    const nlohmann::json parsed = nlohmann::json::parse(content, nullptr, false);
    if (parsed.is_discarded()) {
        return std::unexpected(std::string(INVALID_JSON));
    }
    const bool versioned = parsed.is_object() && parsed.contains("format");
    if (versioned) {
        const auto& format = parsed.at("format");
        const auto version = parsed.find("version");
        const bool known = format.is_string() && format.get<std::string>() == BACKUP_FORMAT &&
                           version != parsed.end() && version->is_number_integer() && *version == 2;
        if (!known) {
            return std::unexpected(std::string(UNSUPPORTED_BACKUP));
        }
    }
    auto preview = platform::json::from_text<VocabularyImportPreview>(content);
    if (!preview) {
        return std::unexpected(std::string(INVALID_JSON));
    }
    if (!versioned) {
        preview->warnings.emplace_back(UNVERSIONED_WARNING);
    }
    return std::move(*preview);
}

}  // namespace

std::string spreadsheet_safe(std::string_view text) {
    // An apostrophe of the text's own is guarded too, so that reading the
    // cell back takes off exactly the guard.
    if (!text.empty() && GUARDED_STARTS.find(text.front()) != std::string_view::npos) {
        return FORMULA_GUARD + std::string(text);
    }
    return std::string(text);
}

}  // namespace vocabulary::v2

namespace vocabulary {

using namespace v2;

Result<std::string> VocabularyV2Repository::export_text(std::string_view format) {
    auto state = shared_snapshot();
    if (!state) {
        return std::unexpected(state.error());
    }
    if (format == "csv") {
        return export_csv(**state);
    }
    if (format == "json") {
        return export_json(**state);
    }
    return std::unexpected(std::string(CHOOSE_FORMAT));
}

Result<quillory_contracts::VocabularyImportPreview> VocabularyV2Repository::import_preview(std::string_view content,
                                                                                         std::string_view format) {
    if (content.size() > IMPORT_LIMIT) {
        return std::unexpected(std::string(IMPORT_TOO_LARGE));
    }
    if (format != "json" && format != "csv") {
        return std::unexpected(std::string(CHOOSE_FORMAT));
    }
    if (content.starts_with(BYTE_ORDER_MARK)) {
        content.remove_prefix(BYTE_ORDER_MARK.size());
    }
    // Refused whole rather than repaired: a file in another encoding would
    // otherwise arrive as corrections the user never wrote.
    if (!platform::util::is_valid_utf8(content)) {
        return std::unexpected(std::string(NOT_UTF8));
    }
    Result<quillory_contracts::VocabularyImportPreview> read =
        format == "json" ? read_json_preview(content) : read_csv_preview(content);
    if (!read) {
        return read;
    }
    auto state = snapshot();
    if (!state) {
        return std::unexpected(state.error());
    }
    quillory_contracts::VocabularyImportPreview& preview = *read;

    std::map<std::string, std::string> profile_ids;
    for (auto& profile : preview.profiles) {
        std::string fresh = uuid();
        profile_ids[profile.id] = fresh;
        profile.id = std::move(fresh);
    }
    auto remap_scope = [&](VocabularyScope& scope) {
        if (!scope.profile_id) {
            return;
        }
        const auto found = profile_ids.find(*scope.profile_id);
        scope.profile_id = found == profile_ids.end() ? std::nullopt : std::optional<std::string>(found->second);
    };

    // One word is one word however its spelling is encoded or cased: a word
    // the library or an earlier line of the file already has is not added
    // again, and its corrections join the word that stays.
    struct Kept {
        std::string id;
        std::string spelling;
    };
    std::unordered_map<std::string, Kept> words;  // word key -> the word that stays
    for (const auto& term : state->terms) {
        words.emplace(word_key(term.preferred_spelling, term.scope), Kept{term.id, term.preferred_spelling});
    }
    std::map<std::string, Kept> term_ids;  // id in the file -> the word its corrections join
    std::size_t skipped_words = 0;
    std::vector<VocabularyTerm> terms;
    for (auto& term : preview.terms) {
        const std::string old_id = term.id;
        remap_scope(term.scope);
        const auto [kept, added] =
            words.emplace(word_key(term.preferred_spelling, term.scope), Kept{uuid(), term.preferred_spelling});
        term_ids[old_id] = kept->second;
        if (!added) {
            ++skipped_words;
            continue;
        }
        term.id = kept->second.id;
        terms.push_back(std::move(term));
    }
    preview.terms = std::move(terms);

    // A correction the library (or an earlier line) already makes, with the
    // same replacement at the same scope, is not added again: re-importing a
    // backup adds nothing. One whose phrase the library corrects otherwise
    // comes paused, for the user to choose.
    std::unordered_set<std::string> existing;
    std::unordered_set<std::string> made;
    const bool csv = format == "csv";
    auto made_key = [&](const VocabularyRule& rule, const std::string& phrase) {
        // A CSV line carries no scope: it re-states whatever correction of
        // the library says the same.
        const std::string scope =
            csv ? std::string() : rule.scope.language.value_or("\x01") + '\x00' + rule.scope.profile_id.value_or("\x01");
        return phrase + '\x00' + std::string(platform::unicode::trim_white_space(rule.replacement)) + '\x00' + scope;
    };
    for (const auto& rule : state->rules) {
        const std::string phrase = policy::identity(rule.original, rule.match_mode, false);
        existing.insert(phrase);
        made.insert(made_key(rule, phrase));
    }
    std::size_t skipped_rules = 0;
    std::vector<VocabularyRule> rules;
    for (auto& rule : preview.rules) {
        rule.id = uuid();
        if (rule.term_id) {
            const auto found = term_ids.find(*rule.term_id);
            if (found == term_ids.end()) {
                rule.term_id.reset();
            } else {
                rule.term_id = found->second.id;
                rule.replacement = found->second.spelling;
            }
        }
        remap_scope(rule.scope);
        const std::string phrase = policy::identity(rule.original, rule.match_mode, false);
        if (!made.insert(made_key(rule, phrase)).second) {
            ++skipped_rules;
            continue;
        }
        if (existing.contains(phrase)) {
            rule.enabled = false;
            preview.warnings.push_back(std::string(DUPLICATE_WARNING) + rule.original);
        }
        rules.push_back(std::move(rule));
    }
    preview.rules = std::move(rules);
    if (skipped_words > 0) {
        preview.warnings.push_back(skipped_text(skipped_words, "word", "words"));
    }
    if (skipped_rules > 0) {
        preview.warnings.push_back(skipped_text(skipped_rules, "correction", "corrections"));
    }

    // The library as the import would leave it, through the import's own
    // steps: whatever the import would refuse, the preview refuses first.
    VocabularySnapshot after = std::move(*state);
    Trash unused;
    VocabularyMutation import;
    import.value = VocabularyMutation::Import{preview.terms, preview.rules, preview.profiles};
    if (auto imported = apply_mutation(after, unused, std::move(import)); !imported) {
        return std::unexpected(imported.error());
    }
    if (auto checked = validate_rules(after); !checked) {
        return std::unexpected(checked.error());
    }
    return read;
}

}  // namespace vocabulary
