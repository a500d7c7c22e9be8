// What a sync pass makes of the cloud's answer: the results checked against
// the operations sent, each reported entity accepted or kept as a conflict,
// and the accepted entities merged into the library in one step.
#include "commands/vocabulary_sync.h"

#include "platform/util/time.h"
#include "platform/util/uuid.h"

#include <unordered_map>
#include <unordered_set>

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

}  // namespace

Result<void> reconcile_results(SyncState &next, const std::vector<SyncOperation> &batch,
                               const std::vector<OperationResult> &results, EntityMap &remote) {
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
    std::erase_if(next.pending, [&](const SyncOperation &operation) { return sent.contains(operation.op_id); });
    return {};
}

std::vector<SyncEntity> reconcile_changes(const SyncState &state, SyncState &candidate,
                                          const EntityMap &desired_entities, const std::vector<SyncOperation> &batch,
                                          const std::vector<OperationResult> &results, const EntityMap &remote) {
    std::vector<SyncEntity> merge;
    std::unordered_map<std::string, const SyncOperation *> first_operation;
    for (const auto &operation : batch) first_operation.emplace(operation.entity_id, &operation);

    for (const auto &[id, entity] : remote) {
        const SyncOperation *operation = nullptr;
        const OperationResult *result = nullptr;
        if (auto found = first_operation.find(id); found != first_operation.end()) {
            operation = found->second;
            result = result_for(results, operation->op_id);
        }
        const auto local = find(desired_entities, id);
        bool accepted = false;
        if (!(result && result->status == "conflict")) {
            std::optional<SyncEntity> base;
            if (operation) {
                SyncEntity own;
                own.entity_id = id;
                own.kind = operation->kind;
                own.data = operation->data;
                own.deleted = operation->deleted;
                base = std::move(own);
            } else {
                base = find(state.acknowledged, id);
            }
            const bool unchanged = same_content(local, base);
            const bool agrees = same_content(local, entity);
            accepted = (unchanged || agrees) && !candidate.conflicts.contains(id);
        }
        if (accepted) {
            merge.push_back(entity);
        } else {
            candidate.conflicts.insert_or_assign(id, SyncConflict{id, local, entity});
        }
        candidate.acknowledged.insert_or_assign(id, entity);
    }

    for (const auto &result : results) {
        if (result.status != "conflict" || result.entity) continue;
        const SyncOperation *operation = operation_for(batch, result.op_id);
        if (!operation) continue;
        candidate.acknowledged.erase(operation->entity_id);
        candidate.conflicts.insert_or_assign(
            operation->entity_id,
            SyncConflict{operation->entity_id, find(desired_entities, operation->entity_id), std::nullopt});
    }
    return merge;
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
        nlohmann::ordered_json copy = entity.data;
        const std::string stamp = entity.updated_at.empty() ? ::vocabulary::v2::now() : entity.updated_at;
        copy["id"] = entity.entity_id;
        copy["createdAt"] = stamp;
        copy["updatedAt"] = stamp;
        if (entity.kind == "term") {
            auto term = platform::json::from_value<quillory_contracts::VocabularyTerm>(copy);
            if (!term) return std::unexpected(private_error(term.error()));
            terms.push_back(std::move(*term));
        } else if (entity.kind == "rule") {
            auto rule = platform::json::from_value<quillory_contracts::VocabularyRule>(copy);
            if (!rule) return std::unexpected(private_error(rule.error()));
            rules.push_back(std::move(*rule));
        } else if (entity.kind == "profile") {
            // Which applications a profile covers is this device's own choice.
            nlohmann::ordered_json applications = nlohmann::ordered_json::array();
            for (const auto &profile : snapshot.profiles)
                if (profile.id == entity.entity_id)
                    for (const auto &application : profile.application_ids) applications.push_back(application);
            copy["applicationIds"] = std::move(applications);
            auto profile = platform::json::from_value<quillory_contracts::VocabularyProfile>(copy);
            if (!profile) return std::unexpected(private_error(profile.error()));
            profiles.push_back(std::move(*profile));
        } else {
            return std::unexpected(std::string(UNSUPPORTED_ENTITY));
        }
    }
    return repository.merge_synced_entities(std::move(terms), std::move(rules), std::move(profiles), deleted,
                                            snapshot.revision);
}

}  // namespace commands::vocabulary_sync
