// What a sync pass makes of the cloud's answer: the results checked against
// the operations sent, each reported entity accepted, kept as a local edit
// or kept as a conflict, and the accepted entities merged into the library
// in one step.
#include "commands/vocabulary_sync.h"

#include "platform/unicode/text.h"
#include "platform/util/uuid.h"

#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace commands::vocabulary_sync {
namespace {

const SyncOperation *operation_for(const std::vector<SyncOperation> &batch, std::string_view op_id) {
    for (const auto &operation : batch)
        if (operation.op_id == op_id) return &operation;
    return nullptr;
}

const OperationResult *result_for(const std::vector<OperationResult> &results, std::string_view op_id) {
    for (const auto &result : results)
        if (result.op_id == op_id) return &result;
    return nullptr;
}

std::optional<SyncEntity> find(const EntityMap &map, const std::string &id) {
    const auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// What an operation asked the cloud to hold.
SyncEntity content_of(const SyncOperation &operation) {
    SyncEntity own = entity(operation.entity_id, operation.kind, operation.data);
    own.deleted = operation.deleted;
    return own;
}

// The record a live cloud entity stands for, or why it cannot be read.
// `applications`: the profile's application ids on this device.
std::expected<std::variant<quillory_contracts::VocabularyTerm, quillory_contracts::VocabularyRule,
                           quillory_contracts::VocabularyProfile>,
              std::string>
record_of(const SyncEntity &entity, nlohmann::ordered_json applications) {
    nlohmann::ordered_json copy = entity.data;
    const std::string stamp = entity.updated_at.empty() ? ::vocabulary::v2::now() : entity.updated_at;
    copy["id"] = entity.entity_id;
    copy["createdAt"] = stamp;
    copy["updatedAt"] = stamp;
    if (entity.kind == "term") {
        auto term = platform::json::from_value<quillory_contracts::VocabularyTerm>(copy);
        if (!term) return std::unexpected(private_error(term.error()));
        return std::move(*term);
    }
    if (entity.kind == "rule") {
        auto rule = platform::json::from_value<quillory_contracts::VocabularyRule>(copy);
        if (!rule) return std::unexpected(private_error(rule.error()));
        return std::move(*rule);
    }
    if (entity.kind == "profile") {
        // Which applications a profile covers is this device's own choice.
        copy["applicationIds"] = std::move(applications);
        auto profile = platform::json::from_value<quillory_contracts::VocabularyProfile>(copy);
        if (!profile) return std::unexpected(private_error(profile.error()));
        return std::move(*profile);
    }
    return std::unexpected(std::string(UNSUPPORTED_ENTITY));
}

// A short text the page and the library can hold as an id, a time or a
// provenance: at most `limit` bytes, no control character.
bool short_text(std::string_view text, std::size_t limit) {
    if (text.size() > limit) return false;
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

std::optional<std::string> scope_unusable(const quillory_contracts::VocabularyScope &scope) {
    // Whether the profile exists is the library's question, at the merge.
    quillory_contracts::VocabularyScope language_only{scope.language, std::nullopt};
    if (auto checked = ::vocabulary::v2::validate_scope(language_only, {}); !checked) return checked.error();
    if (scope.profile_id && !short_text(*scope.profile_id, 128)) return std::string(INVALID_DATA);
    return std::nullopt;
}

}  // namespace

Result<void> check_results(const std::vector<SyncOperation> &batch, const std::vector<OperationResult> &results,
                           EntityMap &remote) {
    std::unordered_set<std::string> sent;
    for (const auto &operation : batch) sent.insert(operation.op_id);
    if (results.size() != batch.size()) return std::unexpected(std::string(OMITTED_OPERATION));
    std::unordered_set<std::string> seen;
    for (const auto &result : results) {
        if (!sent.contains(result.op_id) || !seen.insert(result.op_id).second)
            return std::unexpected(std::string(INVALID_OPERATION));
        if (result.status != "applied" && result.status != "conflict")
            return std::unexpected(std::string(INVALID_OPERATION));
        const SyncOperation &operation = *operation_for(batch, result.op_id);
        if (!result.entity) {
            if (result.status == "applied") return std::unexpected(std::string(INCOMPLETE_RESULT));
            continue;
        }
        if (result.entity->entity_id != operation.entity_id || result.entity->kind != operation.kind)
            return std::unexpected(std::string(DIFFERENT_ENTITY));
        auto held = remote.find(result.entity->entity_id);
        if (held == remote.end()) {
            remote.emplace(result.entity->entity_id, *result.entity);
        } else if (held->second.revision < result.entity->revision) {
            held->second = *result.entity;
        }
    }
    return {};
}

Result<void> reconcile_results(SyncState &next, const std::vector<SyncOperation> &batch,
                               const std::vector<OperationResult> &results, EntityMap &remote) {
    if (auto checked = check_results(batch, results, remote); !checked) return checked;
    std::unordered_set<std::string> sent;
    for (const auto &operation : batch) sent.insert(operation.op_id);
    std::erase_if(next.pending, [&](const SyncOperation &operation) { return sent.contains(operation.op_id); });
    return {};
}

ReconcilePlan plan_changes(const SyncState &state, const EntityMap &desired_entities,
                           const std::vector<SyncOperation> &batch, const std::vector<OperationResult> &results,
                           const EntityMap &remote) {
    ReconcilePlan plan;
    std::unordered_map<std::string, const SyncOperation *> first_operation;
    for (const auto &operation : batch) first_operation.emplace(operation.entity_id, &operation);
    const auto conflict = [&](const std::string &id, std::optional<SyncEntity> local, std::optional<SyncEntity> cloud) {
        plan.conflicts.push_back(SyncConflict{id, std::move(local), std::move(cloud)});
    };

    // Rules that hang on a word and carry an edit of this device the cloud
    // does not know: a deletion of their word from elsewhere would take
    // them along, so it waits as a conflict instead. Built on first need.
    std::optional<std::unordered_map<std::string, std::vector<std::string>>> rules_by_term;
    const auto holds_local_rules = [&](const std::string &term_id) {
        if (!rules_by_term) {
            rules_by_term.emplace();
            for (const auto &[id, local] : desired_entities) {
                if (local.kind != "rule" || !local.data.is_object()) continue;
                const auto term = local.data.find("termId");
                if (term != local.data.end() && term->is_string()) (*rules_by_term)[term->get<std::string>()].push_back(id);
            }
        }
        const auto found = rules_by_term->find(term_id);
        if (found == rules_by_term->end()) return false;
        for (const auto &rule_id : found->second) {
            if (state.conflicts.contains(rule_id)) return true;
            const auto known = state.acknowledged.find(rule_id);
            if (known == state.acknowledged.end() || !same_content(&desired_entities.at(rule_id), &known->second))
                return true;
        }
        return false;
    };

    for (const auto &[id, cloud] : remote) {
        const auto acknowledged = state.acknowledged.find(id);
        // An older version than one already taken into account is a replay.
        if (acknowledged != state.acknowledged.end() && acknowledged->second.revision > cloud.revision) continue;

        const SyncOperation *operation = nullptr;
        const OperationResult *result = nullptr;
        if (auto found = first_operation.find(id); found != first_operation.end()) {
            operation = found->second;
            result = result_for(results, operation->op_id);
        }
        const bool refused = result && result->status == "conflict";
        // The version this device's view was built on: what it sent, when
        // the cloud applied it; else the last cloud version it knew.
        std::optional<SyncEntity> base;
        if (operation && !refused) {
            base = content_of(*operation);
        } else if (acknowledged != state.acknowledged.end()) {
            base = acknowledged->second;
        }
        const auto local = find(desired_entities, id);
        const bool agrees = same_content(local, cloud);
        const bool unchanged_here = same_content(local, base);
        const bool unchanged_there = same_content(cloud, base);

        if (state.conflicts.contains(id)) {
            // Stays in conflict until the user settles it, refreshed.
            conflict(id, local, cloud);
        } else if (agrees) {
            plan.merge.push_back(cloud);
        } else if (unchanged_there) {
            // The cloud holds what this device based its edit on: the local
            // edit is newer and is staged again against this revision.
        } else if (unchanged_here && !refused &&
                   !(cloud.deleted && local && local->kind == "term" && holds_local_rules(id))) {
            plan.merge.push_back(cloud);
        } else {
            conflict(id, local, cloud);
        }
        plan.acknowledged.emplace_back(id, cloud);
    }

    for (const auto &result : results) {
        if (result.status != "conflict" || result.entity) continue;
        const SyncOperation *operation = operation_for(batch, result.op_id);
        if (!operation) continue;
        // The cloud has no such entity: nothing is known of it any more, and
        // only a local version is worth keeping as a conflict.
        plan.acknowledged.emplace_back(operation->entity_id, std::nullopt);
        if (auto local = find(desired_entities, operation->entity_id))
            conflict(operation->entity_id, std::move(local), std::nullopt);
    }
    return plan;
}

void apply_plan(SyncState &state, const ReconcilePlan &plan) {
    for (const auto &[id, cloud] : plan.acknowledged) {
        if (cloud) {
            state.acknowledged.insert_or_assign(id, *cloud);
        } else {
            state.acknowledged.erase(id);
        }
    }
    for (const auto &entry : plan.conflicts) state.conflicts.insert_or_assign(entry.entity_id, entry);
}

std::vector<SyncEntity> reconcile_changes(const SyncState &state, SyncState &candidate,
                                          const EntityMap &desired_entities, const std::vector<SyncOperation> &batch,
                                          const std::vector<OperationResult> &results, const EntityMap &remote) {
    ReconcilePlan plan = plan_changes(state, desired_entities, batch, results, remote);
    apply_plan(candidate, plan);
    return std::move(plan.merge);
}

std::optional<std::string> unusable(const SyncEntity &entity) {
    if (!platform::util::Uuid::parse(entity.entity_id)) return std::string(INVALID_IDENTIFIER);
    if (entity.kind != "term" && entity.kind != "rule" && entity.kind != "profile")
        return std::string(UNSUPPORTED_ENTITY);
    if (!short_text(entity.updated_at, 64) || !short_text(entity.cursor, 64)) return std::string(INVALID_DATA);
    if (entity.deleted) {
        if (!entity.data.is_null() && !entity.data.is_object()) return std::string(INVALID_DATA);
        return std::nullopt;
    }
    if (!entity.data.is_object()) return std::string(INVALID_DATA);
    auto record = record_of(entity, nlohmann::ordered_json::array());
    if (!record) return std::string(INVALID_DATA);
    using ::vocabulary::v2::validate_text;
    if (const auto *term = std::get_if<quillory_contracts::VocabularyTerm>(&*record)) {
        if (auto checked = validate_text(term->preferred_spelling); !checked) return checked.error();
        if (term->category && !short_text(*term->category, 128)) return std::string(INVALID_DATA);
        return scope_unusable(term->scope);
    }
    if (const auto *rule = std::get_if<quillory_contracts::VocabularyRule>(&*record)) {
        for (const std::string *text : {&rule->original, &rule->replacement})
            if (auto checked = validate_text(*text); !checked) return checked.error();
        // A blank name is the original's (the library fills it in).
        if (!platform::unicode::trim_white_space(rule->name).empty())
            if (auto checked = validate_text(rule->name); !checked) return checked.error();
        if (!short_text(rule->provenance, 128)) return std::string(INVALID_DATA);
        if (rule->term_id && !short_text(*rule->term_id, 128)) return std::string(INVALID_DATA);
        return scope_unusable(rule->scope);
    }
    const auto &profile = std::get<quillory_contracts::VocabularyProfile>(*record);
    if (auto checked = validate_text(profile.name); !checked) return checked.error();
    return std::nullopt;
}

namespace {

// The ids a live cloud entity needs in the library: a rule's word, and the
// profile of a word's or a rule's scope.
std::vector<std::string> dependencies(const SyncEntity &entity) {
    std::vector<std::string> out;
    if (entity.deleted || !entity.data.is_object()) return out;
    if (entity.kind == "rule") {
        const auto term = entity.data.find("termId");
        if (term != entity.data.end() && term->is_string()) out.push_back(term->get<std::string>());
    }
    if (entity.kind == "rule" || entity.kind == "term") {
        const auto scope = entity.data.find("scope");
        if (scope != entity.data.end() && scope->is_object()) {
            const auto profile = scope->find("profileId");
            if (profile != scope->end() && profile->is_string()) out.push_back(profile->get<std::string>());
        }
    }
    return out;
}

}  // namespace

std::vector<SetAside> hold_back_dependants(EntityMap &remote, const std::unordered_set<std::string> &set_aside_ids,
                                          const VocabularySnapshot &library) {
    std::unordered_set<std::string_view> kept;
    for (const auto &term : library.terms) kept.insert(term.id);
    for (const auto &profile : library.profiles) kept.insert(profile.id);
    for (const auto &[id, cloud] : remote)
        if (cloud.deleted) kept.erase(id);
    std::unordered_set<std::string> held;
    const auto there = [&](const std::string &id) {
        const auto arriving = remote.find(id);
        if (arriving != remote.end() && !arriving->second.deleted && !held.contains(id)) return true;
        return kept.contains(id);
    };
    // A rule waits for its word, which may wait for its profile: until no
    // more is held back.
    for (bool more = true; more;) {
        more = false;
        for (const auto &[id, cloud] : remote) {
            if (held.contains(id)) continue;
            for (const auto &needed : dependencies(cloud)) {
                if ((set_aside_ids.contains(needed) || held.contains(needed)) && !there(needed)) {
                    held.insert(id);
                    more = true;
                    break;
                }
            }
        }
    }
    std::vector<SetAside> out;
    for (const auto &id : held) {
        auto node = remote.extract(id);
        out.push_back(SetAside{std::move(node.mapped()), std::string(DEPENDS_ON_SET_ASIDE), true});
    }
    return out;
}

Result<VocabularySnapshot> merge_entities(::vocabulary::VocabularyV2Repository &repository,
                                          const VocabularySnapshot &snapshot,
                                          const std::vector<SyncEntity> &entities) {
    std::vector<quillory_contracts::VocabularyTerm> terms;
    std::vector<quillory_contracts::VocabularyRule> rules;
    std::vector<quillory_contracts::VocabularyProfile> profiles;
    std::vector<std::string> deleted;
    for (const auto &entity : entities) {
        if (!platform::util::Uuid::parse(entity.entity_id)) return std::unexpected(std::string(INVALID_IDENTIFIER));
        if (entity.deleted) {
            deleted.push_back(entity.entity_id);
            continue;
        }
        if (!entity.data.is_object()) return std::unexpected(std::string(INVALID_DATA));
        nlohmann::ordered_json applications = nlohmann::ordered_json::array();
        for (const auto &profile : snapshot.profiles)
            if (profile.id == entity.entity_id)
                for (const auto &application : profile.application_ids) applications.push_back(application);
        auto record = record_of(entity, std::move(applications));
        if (!record) return std::unexpected(record.error());
        std::visit(
            [&](auto &&value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, quillory_contracts::VocabularyTerm>) terms.push_back(std::move(value));
                if constexpr (std::is_same_v<T, quillory_contracts::VocabularyRule>) rules.push_back(std::move(value));
                if constexpr (std::is_same_v<T, quillory_contracts::VocabularyProfile>)
                    profiles.push_back(std::move(value));
            },
            std::move(*record));
    }
    return repository.merge_synced_entities(std::move(terms), std::move(rules), std::move(profiles), deleted,
                                            snapshot.revision);
}

}  // namespace commands::vocabulary_sync
