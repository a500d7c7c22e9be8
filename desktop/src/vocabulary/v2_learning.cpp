// Learning: evidence of known misrecognitions and of the user's corrections,
// stored per library, and the suggestion list rebuilt from it.

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/unicode/text.h"
#include "vocabulary/v2.h"

namespace vocabulary::v2 {

// A row's position is shared: it is also the index of its view and the pattern number in the
// prefilter, so observe_at_epoch can go from a prefilter hit to the view and back to the canonical
// spelling. Several spoken forms may lead to one spelling, as the four Kubernetes rows do. The
// size is written out, so a new row needs a new count.
const std::array<KnownMisrecognition, 42> KNOWN_MISRECOGNITIONS = {{
    {"type script", "TypeScript"},     {"java script", "JavaScript"},  {"node jay ess", "Node.js"},
    {"next jay ess", "Next.js"},       {"react jay ess", "React.js"},  {"view jay ess", "Vue.js"},
    {"pie torch", "PyTorch"},          {"pie thon", "Python"},         {"rust lang", "Rust"},
    {"c sharp", "C#"},                 {"c plus plus", "C++"},         {"kube Nettie's", "Kubernetes"},
    {"kuber netties", "Kubernetes"},   {"Cooper Nettie's", "Kubernetes"}, {"kube nettis", "Kubernetes"},
    {"get hub", "GitHub"},             {"git hub", "GitHub"},          {"get lab", "GitLab"},
    {"git lab", "GitLab"},             {"terra form", "Terraform"},    {"answer bull", "Ansible"},
    {"post gress", "Postgres"},        {"post gras", "Postgres"},      {"my sequel", "MySQL"},
    {"mongo dee bee", "MongoDB"},      {"red is", "Redis"},            {"verse L", "Vercel"},
    {"net life eye", "Netlify"},       {"web pack", "Webpack"},        {"fire base", "Firebase"},
    {"super base", "Supabase"},        {"supa base", "Supabase"},      {"graph Q L", "GraphQL"},
    {"web socket", "WebSocket"},       {"web hook", "webhook"},        {"chat G P T", "ChatGPT"},
    {"open A I", "OpenAI"},            {"tan drel", "Tandrel"},        {"quill ory", "Quillory"},
    {"orv alia", "Orvalia"},           {"vel brook", "Velbrook"},      {"cor vane", "Corvane"},
}};

namespace {

namespace uni = platform::unicode;
using quillory_contracts::VocabularyMatchMode;

// One frozen view per table row. The rows carry no scope, so a view built
// once serves every dictation context; only the context-free parts of the
// build are shared.
struct ObservationRows {
    // In table order: views[r] belongs to KNOWN_MISRECOGNITIONS[r].
    std::vector<FrozenVocabulary> views;
    // The rows' spoken forms as the matching sees them, to skip the rows
    // that cannot occur in a text before the full matching runs.
    policy::Matcher prefilter;
};

// Built on the first call and kept until the program ends, failure included: a build error is
// returned to later callers without another attempt. The language runs the initialiser of a local
// static once, even when threads arrive together.
Result<const ObservationRows*> observation_rows() {
    static const Result<ObservationRows> rows = []() -> Result<ObservationRows> {
        ObservationRows out;
        std::vector<std::string> patterns;
        for (const auto& row : KNOWN_MISRECOGNITIONS) {
            VocabularyRule rule = rule_from_alias(empty_term(std::string(row.canonical)), std::string(row.spoken));
            // The term made above is a temporary and is not in the snapshot below, so a link to it
            // would name a word that this view does not have.
            rule.term_id.reset();
            // Taken while the rule is still whole: it is moved into the snapshot a few lines down.
            // The pattern has to come out in the same form as the text that observe_at_epoch
            // reduces before it asks the prefilter.
            patterns.push_back(policy::identity(rule.original, rule.match_mode, rule.case_sensitive));
            VocabularySnapshot state;
            // These switches belong to the row's private snapshot, not to the user's library; the
            // user's own learning preference is checked in record_evidence.
            state.preferences.corrections_enabled = true;
            state.preferences.learning_enabled = true;
            state.rules.push_back(std::move(rule));
            auto built = FrozenVocabulary::build(std::move(state), VocabularyContext{});
            if (!built) {
                return std::unexpected(built.error());
            }
            out.views.push_back(std::move(*built));
        }
        auto matcher = policy::Matcher::build(patterns);
        if (!matcher) {
            return std::unexpected(matcher.error());
        }
        out.prefilter = std::move(*matcher);
        return out;
    }();
    if (!rows) {
        return std::unexpected(rows.error());
    }
    // Points into the static above, so callers may keep it without owning it.
    return &*rows;
}

// Names a piece of evidence by dictation, byte span and origin, so that looking at the same
// dictation twice gives the same key and the second insert is ignored. Bytes 4 to 11 of dictation
// h1 give "h1:4:11:false" when observed and "h1:4:11:true" when the user corrected them, so both
// can be stored. The replacement is not part of the key: the first one stored stays.
std::string evidence_key(const VocabularyEvidence& evidence) {
    return evidence.history_id + ":" + std::to_string(evidence.source_start) + ":" +
           std::to_string(evidence.source_end) + ":" + (evidence.explicit_correction ? "true" : "false");
}

// The one form in which evidence and earlier suggestions are compared. Both sides of a lookup in
// rebuild_suggestions must go through it, or a decision would no longer be found for its evidence.
std::string group_text(std::string_view original) {
    return policy::identity(original, VocabularyMatchMode::normalized_phrase, false);
}

// The two decisions that a rebuild carries over even when no evidence is left. Snoozed and ignored
// suggestions are not among them: they are made anew from their evidence and vanish with it.
bool retained(const VocabularySuggestion& suggestion) {
    return suggestion.state == quillory_contracts::suggestion_state::accepted ||
           suggestion.state == quillory_contracts::suggestion_state::dismissed;
}

}  // namespace

// Offsets are bytes of UTF-8 text, with `end` exclusive, while the context on each side is counted
// in characters. An empty span is accepted; one that is reversed, out of range or cuts a character
// gives INVALID_SPAN.
Result<std::string> bounded_evidence_excerpt(std::string_view text, std::uint64_t start, std::uint64_t end) {
    auto on_boundary = [&](std::uint64_t at) {
        // Bytes of the form 10xxxxxx continue a character. In "né" the second letter takes bytes 1
        // and 2, so 1 is a boundary, 2 is not, and 3 is the end of the text, which must be tested
        // first because there is no byte to read there.
        return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    };
    // The range tests come first, since on_boundary reads the text at the offset it is given.
    if (start > end || end > text.size() || !on_boundary(start) || !on_boundary(end)) {
        return std::unexpected(std::string(INVALID_SPAN));
    }
    std::size_t from = start;
    for (std::size_t n = 0; n < EXCERPT_CONTEXT && from > 0; ++n) {
        // One round goes back one whole character: from offset 3 in "né" it passes the
        // continuation byte at 2 and stops at the lead byte at 1.
        do {
            --from;
        } while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80);
    }
    std::size_t to = end;
    for (std::size_t n = 0; n < EXCERPT_CONTEXT && to < text.size(); ++n) {
        (void)uni::decode_next(text, to);
    }
    return std::string(text.substr(from, to - from));
}

// Replaces state.suggestions with the kept decisions, followed by suggestions made from the
// evidence table, newest group first. It reads through the caller's connection, so inside a
// transaction it sees rows just inserted or deleted. The list is assigned at the very end, so a
// failed read leaves it as it was.
Result<void> rebuild_suggestions(sqlite::Connection& connection, VocabularySnapshot& state) {
    // Newest first is relied on below: for the order of the groups, for which of them fit the
    // limit, and for evidence.front() being the latest sighting.
    auto select = connection.prepare("SELECT data FROM evidence ORDER BY observed_at DESC");
    if (!select) {
        return std::unexpected(error());
    }
    using Key = std::pair<std::string, std::optional<std::string>>;
    std::vector<std::pair<Key, std::vector<VocabularyEvidence>>> groups;
    std::map<Key, std::size_t> group_of;
    Result<void> read = each_row(*select, [&](const sqlite::Statement& row) -> Result<void> {
        // One row that cannot be parsed fails the whole rebuild, and with it the change that asked
        // for it.
        auto evidence = platform::json::from_text<VocabularyEvidence>(row.text(0));
        if (!evidence) {
            return std::unexpected(error());
        }
        // The language is part of the key, so the same words heard in two languages, or once
        // without a language, form separate groups.
        Key key{group_text(evidence->original), evidence->context.language};
        // groups.size() is the index the new group will take if the key is new. The map gets a
        // copy of the key, because the original is moved into the group next.
        auto [found, inserted] = group_of.try_emplace(key, groups.size());
        if (inserted) {
            groups.emplace_back(std::move(key), std::vector<VocabularyEvidence>{});
        }
        groups[found->second].second.push_back(std::move(*evidence));
        return {};
    });
    if (!read) {
        return read;
    }
    // Rows come newest first, so groups appear in the order of their newest
    // evidence already.

    std::vector<VocabularySuggestion> next;
    for (const auto& suggestion : state.suggestions) {
        if (retained(suggestion)) {
            next.push_back(suggestion);
            // A decision outlives its evidence, so it must not carry excerpts: they would
            // otherwise stay in the library after their dictation was deleted.
            next.back().evidence.clear();
        }
    }
    // Kept decisions use up places first. The test before the subtraction matters because the
    // sizes are unsigned: with more decisions than SUGGESTIONS_KEPT the difference would wrap to a
    // huge number.
    const std::size_t considered =
        next.size() >= SUGGESTIONS_KEPT ? 0 : std::min(SUGGESTION_GROUPS, SUGGESTIONS_KEPT - next.size());

    // The first earlier suggestion per (text, language), and the texts an
    // enabled global rule already corrects.
    std::map<Key, const VocabularySuggestion*> earlier;
    // The map points into state.suggestions, which must therefore not change until the loop over
    // the groups is done.
    for (const auto& suggestion : state.suggestions) {
        earlier.try_emplace(Key{group_text(suggestion.original), suggestion.scope.language}, &suggestion);
    }
    std::set<Key> covered;
    for (const auto& rule : state.rules) {
        if (rule.enabled && !rule.scope.profile_id) {
            // The rule's own match mode is used but its case flag is not, so a case-sensitive rule
            // counts as covering the words as well.
            covered.insert(Key{policy::identity(rule.original, rule.match_mode, false), rule.scope.language});
        }
    }

    // Read once, so that all groups are measured against the same moment. Times are compared as
    // text here, which works only while they are written in one sortable format.
    const std::string now_text = now();
    for (std::size_t g = 0; g < groups.size() && g < considered; ++g) {
        const auto& [key, evidence] = groups[g];
        const auto found = earlier.find(key);
        const VocabularySuggestion* before = found == earlier.end() ? nullptr : found->second;
        // The decision was already copied into `next`; going on would list the same words a second
        // time.
        if (before && retained(*before)) {
            continue;
        }
        // The latest sighting speaks for the group unless the user corrected one by hand; then the
        // latest correction does. With observed, corrected, corrected from newest to oldest, the
        // second is taken, and its replacement is the one suggested.
        const VocabularyEvidence* representative = &evidence.front();
        for (const auto& item : evidence) {
            if (item.explicit_correction) {
                representative = &item;
                break;
            }
        }
        VocabularySuggestion suggestion;
        // Keeping the id lets a suggestion remain the same entity through every rebuild, although
        // its content is made afresh.
        suggestion.id = before ? before->id : uuid();
        suggestion.original = representative->original;
        suggestion.replacement = representative->replacement;
        suggestion.scope.language = key.second;
        suggestion.state = std::string(quillory_contracts::suggestion_state::pending);
        suggestion.last_seen = evidence.front().observed_at;
        // Three hits in one dictation count as three occurrences but as one distinct dictation.
        std::unordered_set<std::string> dictations;
        for (const auto& item : evidence) {
            dictations.insert(item.history_id);
            suggestion.explicit_corrections += item.explicit_correction ? 1 : 0;
        }
        suggestion.distinct_dictations = dictations.size();
        suggestion.occurrences = evidence.size();
        // The three newest; the minimum keeps the end iterator inside a shorter group.
        suggestion.evidence.assign(evidence.begin(), evidence.begin() + std::min<std::size_t>(3, evidence.size()));
        // A snooze ends by time alone: new evidence updates the counts but does not wake the
        // suggestion. Once the time has passed, it is pending again.
        if (before && before->state == quillory_contracts::suggestion_state::snoozed && before->snoozed_until &&
            *before->snoozed_until > now_text) {
            suggestion.state = std::string(quillory_contracts::suggestion_state::snoozed);
            suggestion.snoozed_until = before->snoozed_until;
        }
        // An ignored suggestion comes back only with a sighting later than the last one it was
        // ignored with. Equal times leave it ignored, so a rebuild without new evidence changes
        // nothing.
        if (before && before->state == quillory_contracts::suggestion_state::ignored &&
            !(before->last_seen < suggestion.last_seen)) {
            suggestion.state = std::string(quillory_contracts::suggestion_state::ignored);
        }
        if (covered.contains(key)) {
            continue;
        }
        next.push_back(std::move(suggestion));
    }
    state.suggestions = std::move(next);
    return {};
}

}  // namespace vocabulary::v2

namespace vocabulary {

using namespace v2;

// Matching runs before the library is entered, so a deletion can happen meanwhile. `epoch` is the
// value of learning_epoch_ this pass belongs to; record_evidence compares it and drops the result
// when a deletion has raised it since.
Result<void> VocabularyV2Repository::observe_at_epoch(std::string_view history_id, std::string_view text,
                                                      const std::optional<std::string>& model,
                                                      const VocabularyContext& context, std::uint64_t epoch) {
    if (text.size() > OBSERVATION_LIMIT) {
        return std::unexpected(std::string(OBSERVATION_TOO_LONG));
    }
    auto rows = observation_rows();
    if (!rows) {
        return std::unexpected(rows.error());
    }
    // One flag per table row, so a row found many times by the prefilter still has its view
    // applied once.
    std::vector<bool> present(KNOWN_MISRECOGNITIONS.size(), false);
    {
        const std::string normalized = policy::identity(text, VocabularyMatchMode::normalized_phrase, false);
        for (const auto& occurrence : (*rows)->prefilter.find_all(normalized)) {
            present[occurrence.pattern] = true;
        }
    }
    std::vector<VocabularyEvidence> evidence;
    for (std::size_t r = 0; r < KNOWN_MISRECOGNITIONS.size(); ++r) {
        if (!present[r]) {
            continue;
        }
        // The prefilter only tells which rows are worth trying; the view decides. It gets the
        // original text, not the normalized one, because the offsets of its changes are stored and
        // used to cut the excerpt from that text.
        const VocabularyPreview preview = (*rows)->views[r].apply(text);
        // A cap for each row keeps one often repeated phrase from crowding out the others under
        // EVIDENCE_PER_RECORDING.
        const std::size_t hits = std::min(HITS_PER_ROW, preview.changes.size());
        for (std::size_t c = 0; c < hits; ++c) {
            const auto& change = preview.changes[c];
            auto excerpt = bounded_evidence_excerpt(text, change.source_start, change.source_end);
            if (!excerpt) {
                return std::unexpected(excerpt.error());
            }
            VocabularyEvidence item;
            item.history_id = std::string(history_id);
            item.sentence = std::move(*excerpt);
            item.original = change.original;
            item.replacement = std::string(KNOWN_MISRECOGNITIONS[r].canonical);
            item.source_start = change.source_start;
            item.source_end = change.source_end;
            item.model = model;
            item.context = context;
            item.explicit_correction = false;
            item.observed_at = now();
            evidence.push_back(std::move(item));
        }
    }
    return record_evidence(std::move(evidence), epoch);
}

// Carries no epoch, so a deletion in the meantime does not discard it. The learning preference
// still applies: when it is off, the correction is dropped and the call succeeds.
Result<void> VocabularyV2Repository::record_correction(VocabularyEvidence evidence) {
    std::vector<VocabularyEvidence> one;
    one.push_back(std::move(evidence));
    return record_evidence(std::move(one), std::nullopt);
}

// Stores a batch, prunes the table, rebuilds the suggestions and publishes the result as one
// change. Success does not mean that something was stored: an empty batch, learning switched off,
// an outdated epoch and known evidence also return without an error.
Result<void> VocabularyV2Repository::record_evidence(std::vector<VocabularyEvidence> evidence,
                                                     std::optional<std::uint64_t> expected_epoch) {
    if (evidence.empty()) {
        return {};
    }
    return with_inner<void>([&](Inner& inner) -> Result<void> {
        if (!inner.domain->preferences.learning_enabled) {
            return {};
        }
        // Compared inside with_inner, where delete_evidence also raises it, and before the first
        // insert.
        if (expected_epoch && *expected_epoch != learning_epoch_.load()) {
            return {};
        }
        // All changes go to a copy, so a failure in the transaction leaves the published state as
        // it was.
        VocabularySnapshot state = *inner.domain;
        // The surplus is cut from the end. Observed evidence comes in table order, so hits of the
        // later rows are the first to go.
        if (evidence.size() > EVIDENCE_PER_RECORDING) {
            evidence.resize(EVIDENCE_PER_RECORDING);
        }
        bool stored_any = false;
        auto committed = in_transaction(inner.connection, [&]() -> Result<void> {
            std::size_t inserted = 0;
            for (const auto& item : evidence) {
                if (auto checked = validate_id(item.history_id); !checked) {
                    return checked;
                }
                if (auto checked = validate_text(item.original); !checked) {
                    return checked;
                }
                if (auto checked = validate_text(item.replacement); !checked) {
                    return checked;
                }
                if (item.sentence.size() > SENTENCE_LIMIT) {
                    return std::unexpected(std::string(SENTENCE_TOO_LONG));
                }
                // A key that is already stored makes the insert do nothing instead of failing.
                auto insert = inner.connection.prepare(
                    "INSERT OR IGNORE INTO evidence(id,history_id,observed_at,data) VALUES(?1,?2,?3,?4)");
                if (!insert || !insert->bind(1, evidence_key(item)) || !insert->bind(2, item.history_id) ||
                    !insert->bind(3, item.observed_at) || !insert->bind(4, platform::json::to_text(item)) ||
                    !insert->step()) {
                    return std::unexpected(error());
                }
                // Adds 1 for a stored row and 0 for an ignored one.
                inserted += static_cast<std::size_t>(inner.connection.changes());
            }
            if (inserted == 0) {
                // Everything was stored before: no rebuild, no new revision;
                // the transaction changed nothing.
                return {};
            }
            // Pruning comes before the rebuild, so that the counts and excerpts of the suggestions
            // rest only on rows that remain.
            auto prune_old = inner.connection.prepare("DELETE FROM evidence WHERE observed_at < ?1");
            if (!prune_old || !prune_old->bind(1, now_plus_seconds(-EVIDENCE_MAX_AGE_SECONDS)) ||
                !prune_old->step()) {
                return std::unexpected(error());
            }
            // LIMIT -1 means no limit, so the inner query yields everything after the 10000
            // highest rowids. With 10003 rows, the three with the lowest rowids are deleted.
            if (!inner.connection.execute("DELETE FROM evidence WHERE id IN (SELECT id FROM evidence ORDER BY rowid "
                                          "DESC LIMIT -1 OFFSET 10000)")) {
                return std::unexpected(error());
            }
            if (auto rebuilt = rebuild_suggestions(inner.connection, state); !rebuilt) {
                return rebuilt;
            }
            state.revision += 1;
            if (auto written = persist_domain(inner.connection, state); !written) {
                return written;
            }
            // Set after the last step that can fail. The early return above leaves it false, so
            // nothing is published for a batch that was already known.
            stored_any = true;
            return {};
        });
        if (!committed) {
            return committed;
        }
        // Only after the commit, so that readers are not shown a state the database does not hold.
        if (stored_any) {
            publish(inner, std::move(state));
        }
        return {};
    });
}

// Takes the ids to keep, not those to delete: an empty list removes the evidence of every
// dictation. The ids to delete are collected in one entry to the library and deleted in another.
Result<void> VocabularyV2Repository::retain_history(const std::vector<std::string>& history_ids) {
    const std::unordered_set<std::string> kept(history_ids.begin(), history_ids.end());
    auto gone = with_inner<std::vector<std::string>>([&](Inner& inner) -> Result<std::vector<std::string>> {
        auto select = inner.connection.prepare("SELECT DISTINCT history_id FROM evidence");
        if (!select) {
            return std::unexpected(error());
        }
        std::vector<std::string> out;
        Result<void> read = each_row(*select, [&](const sqlite::Statement& row) {
            std::string id = row.text(0);
            if (!kept.contains(id)) {
                out.push_back(std::move(id));
            }
        });
        if (!read) {
            return std::unexpected(read.error());
        }
        return out;
    });
    if (!gone) {
        return std::unexpected(gone.error());
    }
    // delete_evidence would raise the epoch and the revision even for an empty list, discarding
    // observations under way for no reason.
    if (gone->empty()) {
        return {};
    }
    return delete_evidence(std::move(*gone));
}

// No value deletes all evidence, while an empty list deletes none but still rebuilds and raises
// the revision. The old learning files are blanked after the deletion is committed and published,
// so an error from that last step does not mean that the evidence is still there.
Result<void> VocabularyV2Repository::delete_evidence(const std::optional<std::vector<std::string>>& history_ids) {
    auto deleted = with_inner<void>([&](Inner& inner) -> Result<void> {
        // Raised before anything can fail: a pass that began before this
        // deletion must not store evidence after it, even a failed one.
        learning_epoch_.fetch_add(1);
        VocabularySnapshot state = *inner.domain;
        auto committed = in_transaction(inner.connection, [&]() -> Result<void> {
            if (history_ids) {
                for (const auto& id : *history_ids) {
                    auto remove = inner.connection.prepare("DELETE FROM evidence WHERE history_id=?1");
                    if (!remove || !remove->bind(1, id) || !remove->step()) {
                        return std::unexpected(error());
                    }
                }
            } else if (!inner.connection.execute("DELETE FROM evidence")) {
                return std::unexpected(error());
            }
            // In the same transaction as the deletion, so that excerpts and counts from deleted
            // dictations leave the suggestions together with their rows.
            if (auto rebuilt = rebuild_suggestions(inner.connection, state); !rebuilt) {
                return rebuilt;
            }
            state.revision += 1;
            return persist_domain(inner.connection, state);
        });
        if (!committed) {
            return committed;
        }
        publish(inner, std::move(state));
        return {};
    });
    if (!deleted) {
        return deleted;
    }
    return sanitize_legacy_learning();
}

// None when the table has no row with id 1; otherwise the stored text, unparsed.
Result<std::optional<std::string>> VocabularyV2Repository::learning_reset_at() {
    return with_inner<std::optional<std::string>>([](Inner& inner) -> Result<std::optional<std::string>> {
        auto select = inner.connection.prepare("SELECT reset_at FROM learning_state WHERE id=1");
        if (!select) {
            return std::unexpected(error());
        }
        auto row = select->step();
        if (!row) {
            return std::unexpected(error());
        }
        if (!*row) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(select->text(0));
    });
}

}  // namespace vocabulary
