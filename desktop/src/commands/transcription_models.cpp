// The model and transcription commands: thin bindings of the model
// selection service, the model manager and the settings for the page.
#include "application/models/service.h"
#include "commands/transcription.h"
#include "platform/json/record.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/record_arg.h"
#include "platform/util/text.h"
#include "platform/util/uuid.h"
#include "transcription/models.h"

namespace commands::transcription {

namespace {

using application::models::ModelSelectionService;
using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;
using quillory_contracts::NativeError;
using quillory_contracts::TranscriptionSnapshot;
using quillory_contracts::TranscriptionTarget;

// Hands the error to the page as a structured record; platform::shell::failure, used by other
// commands here, takes plain text instead.
CommandResult refused(const NativeError &error) { return std::unexpected(platform::json::to_value(error)); }

// Shared by the commands that answer with the snapshot the service returns at once, without
// waiting for the operation in it.
CommandResult snapshot_reply(const std::expected<TranscriptionSnapshot, NativeError> &outcome) {
    if (!outcome) return refused(outcome.error());
    return platform::json::to_value(*outcome);
}

// Looks the service up under the key "models". A failed lookup is already in the form the page
// receives, so the commands pass it on unchanged.
std::expected<std::shared_ptr<ModelSelectionService>, Json> service_of(const Invocation &call) {
    return platform::shell::state<ModelSelectionService>(call, "models");
}

// Holds the calling thread until the task has finished on the process runtime; the commands that
// use it answer only after the work is done.
template <class T>
auto block_on(asio::awaitable<T> task) {
    return platform::runtime::block_on(platform::runtime::process_runtime(), std::move(task));
}

// Waits for the operation a snapshot carries; its failure as text.
std::expected<void, std::string> wait_for_operation(ModelSelectionService &service,
                                                    const TranscriptionSnapshot &snapshot) {
    // Without an operation there is no id to wait for, so this is treated as a failure and not as
    // work already completed.
    if (!snapshot.operation) return std::unexpected(std::string("Missing model operation"));
    auto waited = block_on(service.wait(snapshot.operation->id));
    if (!waited) return std::unexpected(waited.error());
    // The result has two layers: the test above catches a wait that failed, and the inner value
    // returned here tells whether the operation itself succeeded.
    return *waited;
}

// For commands whose success carries no data: null when done, the failure text otherwise.
CommandResult answer_null(const std::expected<void, std::string> &done) {
    if (!done) return platform::shell::failure(done.error());
    return Json(nullptr);
}

}  // namespace

// Starts a selection under a fresh operation id and blocks until it has ended. A refusal at the
// start is reduced to its message, so its code and recovery hint do not reach the caller.
std::expected<void, std::string> wait_for_selection(ModelSelectionService &service, TranscriptionTarget target) {
    auto started = service.select({platform::util::Uuid::new_v4().to_string(), std::move(target)});
    if (!started) return std::unexpected(started.error().message);
    return wait_for_operation(service, *started);
}

CommandResult select_transcription_target(Invocation &call) {
    auto request = platform::shell::record_arg<quillory_contracts::SelectTranscriptionRequest>(call, "request");
    if (!request) return std::unexpected(request.error());
    auto service = service_of(call);
    if (!service) return std::unexpected(service.error());
    // Answers as soon as the selection is accepted or refused. The request carries its own
    // operation id, whereas load_model and the mode commands get a new one from wait_for_selection
    // and wait for the end.
    return snapshot_reply((*service)->select(std::move(*request)));
}

CommandResult get_transcription_snapshot(Invocation &call) {
    auto service = service_of(call);
    if (!service) return std::unexpected(service.error());
    return platform::json::to_value((*service)->snapshot());
}

CommandResult get_model_operation(Invocation &call) {
    auto job = platform::shell::arg<std::string>(call, "jobId");
    if (!job) return std::unexpected(job.error());
    auto service = service_of(call);
    if (!service) return std::unexpected(service.error());
    auto operation = (*service)->operation(*job);
    // An id without an operation is answered with null, not an error, so a caller can ask about a
    // job that is gone.
    if (!operation) return Json(nullptr);
    return platform::json::to_value(*operation);
}

CommandResult cancel_model_operation(Invocation &call) {
    auto job = platform::shell::arg<std::string>(call, "jobId");
    if (!job) return std::unexpected(job.error());
    auto service = service_of(call);
    if (!service) return std::unexpected(service.error());
    return snapshot_reply((*service)->cancel(*job));
}

// Lists the models on a blocking worker while this thread waits. A missing manager is no error
// here: the listing then gets a null pointer.
CommandResult get_models(Invocation &call) {
    auto models = platform::shell::state<::transcription::models::SharedModelManager>(call, "model_manager");
    if (!models) return std::unexpected(models.error());
    auto manager = (*models)->get();
    // The lambda holds its own copy of the manager handle instead of a reference to this frame.
    auto listed = block_on(platform::runtime::run_blocking(platform::runtime::process_runtime(), [manager] {
        return ::transcription::models::legacy_model_list(manager ? &*manager : nullptr);
    }));
    // The first test catches a task that did not run to its end, the second a listing that ran and
    // failed. Both get the same prefix, so only the text after it tells them apart.
    if (!listed) return platform::shell::failure("get_models task failed: " + listed.error());
    if (!*listed) return platform::shell::failure("get_models task failed: " + listed->error());
    Json list = Json::array();
    for (const auto &entry : **listed) list.push_back(platform::json::to_value(entry));
    return list;
}

// Waits until the deletion has finished. Both a refusal at the start and a later failure are
// answered as structured errors, the latter under its own code with a hint to retry.
CommandResult delete_model(Invocation &call) {
    auto name = platform::shell::arg<std::string>(call, "modelName");
    if (!name) return std::unexpected(name.error());
    auto service = service_of(call);
    if (!service) return std::unexpected(service.error());
    auto started = (*service)->delete_model(*name);
    if (!started) return refused(started.error());
    auto waited = wait_for_operation(**service, *started);
    if (!waited) return refused(NativeError{"MODEL_DELETE_FAILED", waited.error(), quillory_contracts::Recovery::retry});
    return Json(nullptr);
}

// Returns only once the download has ended, so the call can last as long as the transfer. Unlike
// delete_model it reports failures as plain text.
CommandResult download_model(Invocation &call) {
    auto name = platform::shell::arg<std::string>(call, "modelName");
    if (!name) return std::unexpected(name.error());
    auto service = service_of(call);
    if (!service) return std::unexpected(service.error());
    auto started = (*service)->download(*name);
    if (!started) return platform::shell::failure(started.error().message);
    return answer_null(wait_for_operation(**service, *started));
}

// Loading is a selection of the local model, so a successful call also makes that model the
// transcription target.
CommandResult load_model(Invocation &call) {
    auto name = platform::shell::arg<std::string>(call, "modelName");
    if (!name) return std::unexpected(name.error());
    auto service = service_of(call);
    if (!service) return std::unexpected(service.error());
    return answer_null(wait_for_selection(**service, TranscriptionTarget::local(*name)));
}

CommandResult set_transcription_mode(Invocation &call) {
    auto mode = platform::shell::arg<std::string>(call, "mode");
    if (!mode) return std::unexpected(mode.error());
    auto language = platform::shell::optional_arg<std::string>(call, "language");
    // Read before the mode is known: a language of the wrong type is refused even when the mode is
    // "local", where the value is not used.
    if (!language) return std::unexpected(language.error());
    auto service = service_of(call);
    if (!service) return std::unexpected(service.error());
    // The mode is compared without regard to ASCII case, so "Cloud" and "cloud" are the same;
    // surrounding spaces are not removed and make it unknown.
    const std::string lowered = platform::util::ascii_lower(*mode);
    if (lowered == "local") {
        auto config = platform::shell::state<storage::ConfigState>(call, "config_state");
        if (!config) return std::unexpected(config.error());
        // The page names no model with this mode, so the one stored in the settings is selected.
        return answer_null(wait_for_selection(
                **service, TranscriptionTarget::local((*config)->snapshot().config.transcription.model)));
    }
    // The language goes on exactly as given; set_cloud_language is the command that trims it and
    // turns "auto" into no language.
    if (lowered == "cloud") return answer_null(wait_for_selection(**service, TranscriptionTarget::cloud(*language)));
    return platform::shell::failure("Unknown transcription mode");
}

// The language is part of the cloud target, so changing it means selecting that target again.
// Called while a local model is active, it asks for a switch to the cloud as well.
CommandResult set_cloud_language(Invocation &call) {
    auto language = platform::shell::optional_arg<std::string>(call, "language");
    if (!language) return std::unexpected(language.error());
    auto service = service_of(call);
    if (!service) return std::unexpected(service.error());
    std::optional<std::string> chosen;
    if (*language) {
        const std::string_view trimmed = platform::util::trim(**language);
        // Blank text and "auto" in any case leave the choice empty: " AUTO " gives no language,
        // while " de " gives "de".
        if (!trimmed.empty() && platform::util::ascii_lower(trimmed) != "auto") chosen = std::string(trimmed);
    }
    return answer_null(wait_for_selection(**service, TranscriptionTarget::cloud(std::move(chosen))));
}

CommandResult get_transcription_mode(Invocation &call) {
    auto service = service_of(call);
    if (!service) return std::unexpected(service.error());
    const auto active = (*service)->snapshot().active_target;
    // With no active target the answer is "local", so the page cannot tell from it whether an
    // engine is ready; is_model_loaded answers that.
    const bool cloud = active && std::holds_alternative<TranscriptionTarget::Cloud>(active->value);
    return Json(cloud ? "cloud" : "local");
}

// Verifies models in catalogue order on a blocking worker and stops at the first that passes, so
// later ones are not checked once the answer is known.
CommandResult any_model_downloaded(Invocation &call) {
    auto models = platform::shell::state<::transcription::models::SharedModelManager>(call, "model_manager");
    if (!models) return std::unexpected(models.error());
    auto manager = (*models)->get();
    // Without a manager the answer is a plain no, which spares the page an error for a state in
    // which there is nothing to use.
    if (!manager) return Json(false);
    auto found = block_on(platform::runtime::run_blocking(platform::runtime::process_runtime(), [manager] {
        for (auto model : ::transcription::models::catalogue_order())
            if (manager->verify_local(model)) return true;
        return false;
    }));
    // As in get_models, the outer failure is that of the task and the inner one that of the check
    // it ran.
    if (!found) return platform::shell::failure("Model-check task failed: " + found.error());
    if (!*found) return platform::shell::failure("Model-check task failed: " + found->error());
    return Json(**found);
}

CommandResult is_model_loaded(Invocation &call) {
    auto engine = platform::shell::state<application::models::EngineSlot>(call, "transcriber");
    if (!engine) return std::unexpected(engine.error());
    // True when the slot yields an engine handle, whether that engine is local or cloud.
    return Json(clone_transcriber_handle(**engine).has_value());
}

// The argument must still be present and a string, although its value does not influence what is
// saved.
CommandResult set_cloud_provider(Invocation &call) {
    auto provider = platform::shell::arg<std::string>(call, "provider");
    if (!provider) return std::unexpected(provider.error());
    auto config = platform::shell::state<storage::ConfigState>(call, "config_state");
    if (!config) return std::unexpected(config.error());
    // Only one provider exists; whatever the page names, "mai" is stored.
    auto saved = (*config)->update([](storage::config::Config &c) -> std::expected<void, std::string> {
        c.transcription.cloud_provider = "mai";
        return {};
    });
    return answer_null(saved);
}

// A constant that matches what set_cloud_provider stores; the settings are not read.
CommandResult get_cloud_provider(Invocation &) { return Json("mai"); }

}  // namespace commands::transcription
