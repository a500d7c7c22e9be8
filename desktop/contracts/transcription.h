/*
 * Describes the choice between a local model and the cloud and the progress of changing it. A
 * SelectTranscriptionRequest brings a target and a request id; a ModelOperation has members for
 * both, together with its state, phase, progress and error; a TranscriptionSnapshot nests that
 * operation beside the configured and the active target. TranscriptionTarget is used in all three,
 * so a change to its JSON form reaches the request, the operation and the snapshot.
 * ModelCatalogEntry stands apart from these types.
 */
#pragma once
// Where dictation is transcribed and the state of local speech models, as
// the model selection exchanges them with the page.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "contracts/native_error.h"
#include "platform/json/record.h"

namespace quillory_contracts {

// Tagged by "kind": {"kind":"local","modelId":…} or {"kind":"cloud","language":…}.
struct TranscriptionTarget {
    struct Local {
        std::string model_id;
        bool operator==(const Local&) const = default;
    };
    struct Cloud {
        std::optional<std::string> language;  // absent: the service detects it
        bool operator==(const Cloud&) const = default;
    };

    // Local comes first, so a default TranscriptionTarget is Local with an empty model_id, not an
    // unset target. Swapping the alternatives would change that default and break their match with
    // the order of names in the schema below.
    std::variant<Local, Cloud> value;

    // Names the alternative at the call: local("a") holds Local with model_id "a", and
    // cloud(std::nullopt) holds Cloud with no language.
    static TranscriptionTarget local(std::string model_id) { return {Local{std::move(model_id)}}; }
    static TranscriptionTarget cloud(std::optional<std::string> language) { return {Cloud{std::move(language)}}; }
    bool operator==(const TranscriptionTarget&) const = default;
};

// Lists only the members of this alternative; the "kind" member comes from the tagged schema of
// the whole target.
inline auto json_schema(platform::json::Tag<TranscriptionTarget::Local>) {
    using namespace platform::json;
    return variant_record<TranscriptionTarget::Local>("TranscriptionTarget::Local",
        field("modelId", &TranscriptionTarget::Local::model_id));
}
inline auto json_schema(platform::json::Tag<TranscriptionTarget::Cloud>) {
    using namespace platform::json;
    // With no language the cloud form is {"kind":"cloud","language":null}.
    return variant_record<TranscriptionTarget::Cloud>("TranscriptionTarget::Cloud",
        nullable("language", &TranscriptionTarget::Cloud::language));
}
inline auto json_schema(platform::json::Tag<TranscriptionTarget>) {
    // The names stand in the order of the variant's alternatives: "local" for Local, "cloud" for
    // Cloud. A new alternative needs its name at the same place in this list.
    return platform::json::tagged("TranscriptionTarget", "kind", &TranscriptionTarget::value, {"local", "cloud"});
}

// The page's request to switch the target (argument `request` of
// `select_transcription_target`).
struct SelectTranscriptionRequest {
    std::string request_id;
    TranscriptionTarget target;
    bool operator==(const SelectTranscriptionRequest&) const = default;
};

inline auto json_schema(platform::json::Tag<SelectTranscriptionRequest>) {
    using namespace platform::json;
    return record<SelectTranscriptionRequest>("SelectTranscriptionRequest",
        field("requestId", &SelectTranscriptionRequest::request_id),
        field("target", &SelectTranscriptionRequest::target));
}

enum class TranscriptionReadiness { unavailable, initializing, ready, failed };

inline auto json_schema(platform::json::Tag<TranscriptionReadiness>) {
    return platform::json::enumeration<TranscriptionReadiness>("TranscriptionReadiness",
        {{TranscriptionReadiness::unavailable, "unavailable"},
         {TranscriptionReadiness::initializing, "initializing"},
         {TranscriptionReadiness::ready, "ready"},
         {TranscriptionReadiness::failed, "failed"}});
}

enum class ModelOperationState { running, succeeded, failed, cancelled };

inline auto json_schema(platform::json::Tag<ModelOperationState>) {
    return platform::json::enumeration<ModelOperationState>("ModelOperationState",
        {{ModelOperationState::running, "running"},
         {ModelOperationState::succeeded, "succeeded"},
         {ModelOperationState::failed, "failed"},
         {ModelOperationState::cancelled, "cancelled"}});
}

enum class ModelOperationPhase { downloading, verifying, loading, waiting_for_recording, committing, draining };

inline auto json_schema(platform::json::Tag<ModelOperationPhase>) {
    return platform::json::enumeration<ModelOperationPhase>("ModelOperationPhase",
        {{ModelOperationPhase::downloading, "downloading"},
         {ModelOperationPhase::verifying, "verifying"},
         {ModelOperationPhase::loading, "loading"},
         {ModelOperationPhase::waiting_for_recording, "waiting_for_recording"},
         {ModelOperationPhase::committing, "committing"},
         {ModelOperationPhase::draining, "draining"}});
}

// Download progress in bytes.
struct ModelProgress {
    std::uint64_t downloaded = 0;
    // Starts at 0, so code that computes a share must check total before dividing.
    std::uint64_t total = 0;
    bool operator==(const ModelProgress&) const = default;
};

inline auto json_schema(platform::json::Tag<ModelProgress>) {
    using namespace platform::json;
    return record<ModelProgress>("ModelProgress",
        field("downloaded", &ModelProgress::downloaded),
        field("total", &ModelProgress::total));
}

// One download, verification or activation of a target.
struct ModelOperation {
    std::string id;
    std::string request_id;
    // State and phase are separate members: a failed operation still carries a phase, and a
    // default one is running and downloading.
    ModelOperationState state = ModelOperationState::running;
    ModelOperationPhase phase = ModelOperationPhase::downloading;
    TranscriptionTarget target;
    // Optional, so no progress differs from 0 of 0 bytes: null in the text against
    // {"downloaded":0,"total":0}.
    std::optional<ModelProgress> progress;
    // This type does not tie the error to state, so code that sets state to failed has to fill
    // this in separately.
    std::optional<NativeError> error;
    bool operator==(const ModelOperation&) const = default;
};

inline auto json_schema(platform::json::Tag<ModelOperation>) {
    using namespace platform::json;
    return record<ModelOperation>("ModelOperation",
        field("id", &ModelOperation::id),
        field("requestId", &ModelOperation::request_id),
        field("state", &ModelOperation::state),
        field("phase", &ModelOperation::phase),
        field("target", &ModelOperation::target),
        nullable("progress", &ModelOperation::progress),
        nullable("error", &ModelOperation::error));
}

// The revisioned transcription state shown by the page.
struct TranscriptionSnapshot {
    std::uint64_t revision = 0;
    // Always holds a target, unlike active_target below, which can be empty. In a default snapshot
    // it is a local target with an empty model_id.
    TranscriptionTarget configured_target;
    // Kept apart from configured_target: with a cloud target configured, a preferred local model
    // can still be named here.
    std::string preferred_local_model_id;
    std::optional<std::string> preferred_cloud_language;
    // May differ from configured_target, since the two are separate values.
    std::optional<TranscriptionTarget> active_target;
    bool setup_complete = false;
    TranscriptionReadiness readiness = TranscriptionReadiness::unavailable;
    // Has room for one operation at a time; null in the text when there is none.
    std::optional<ModelOperation> operation;
    bool operator==(const TranscriptionSnapshot&) const = default;
};

inline auto json_schema(platform::json::Tag<TranscriptionSnapshot>) {
    using namespace platform::json;
    return record<TranscriptionSnapshot>("TranscriptionSnapshot",
        field("revision", &TranscriptionSnapshot::revision),
        field("configuredTarget", &TranscriptionSnapshot::configured_target),
        field("preferredLocalModelId", &TranscriptionSnapshot::preferred_local_model_id),
        nullable("preferredCloudLanguage", &TranscriptionSnapshot::preferred_cloud_language),
        nullable("activeTarget", &TranscriptionSnapshot::active_target),
        field("setupComplete", &TranscriptionSnapshot::setup_complete),
        field("readiness", &TranscriptionSnapshot::readiness),
        nullable("operation", &TranscriptionSnapshot::operation));
}

// One entry of the model list (snake_case keys). A size that is not a finite
// number is written as null.
struct ModelCatalogEntry {
    std::string name;
    std::string display_name;
    double size_mb = 0.0;
    bool downloaded = false;
    // A NaN size makes an entry unequal even to itself, because the comparison uses double
    // equality.
    bool operator==(const ModelCatalogEntry&) const = default;
};

inline auto json_schema(platform::json::Tag<ModelCatalogEntry>) {
    using namespace platform::json;
    return record<ModelCatalogEntry>("ModelCatalogEntry",
        field("name", &ModelCatalogEntry::name),
        field("display_name", &ModelCatalogEntry::display_name),
        field("size_mb", &ModelCatalogEntry::size_mb),
        field("downloaded", &ModelCatalogEntry::downloaded));
}

}  // namespace quillory_contracts
