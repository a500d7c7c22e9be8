#include "application/models/service.h"

#include "auth/service.h"
#include "platform/crash/client.h"
#include "platform/json/record.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/util/text.h"
#include "platform/util/uuid.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

namespace application::models {

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::application::models";

using quillory_contracts::ModelOperationState;
using quillory_contracts::TranscriptionReadiness;
using storage::config::TranscriptionMode;

const TranscriptionTarget::Local *local_of(const TranscriptionTarget &target) {
    return std::get_if<TranscriptionTarget::Local>(&target.value);
}
const TranscriptionTarget::Cloud *cloud_of(const TranscriptionTarget &target) {
    return std::get_if<TranscriptionTarget::Cloud>(&target.value);
}

TranscriptionTarget configured_target(const storage::config::Config &config) {
    if (config.transcription.mode == TranscriptionMode::cloud)
        return TranscriptionTarget::cloud(config.transcription.language);
    return TranscriptionTarget::local(config.transcription.model);
}

// The saved model's files are there but were refused: the page shows this
// on the model's row, and selecting the model there fetches them again.
NativeError damaged_files_error(LocalModel model, std::string_view reason) {
    return error("MODEL_FILES_DAMAGED",
                 fmt::format("{} could not be loaded: its files failed the integrity check ({}). Select it to download "
                             "it again.",
                             model.display_name(), reason));
}

void tag_scope(const TranscriptionTarget &target) {
    if (!platform::crash::is_enabled()) return;
    platform::crash::configure_scope([&](platform::crash::Scope &scope) {
        if (const auto *local = local_of(target)) {
            scope.set_tag("transcription.mode", "local");
            scope.set_tag("whisper.model", local->model_id);
        } else {
            scope.set_tag("transcription.mode", "cloud");
            scope.set_tag("whisper.model", "cloud");
        }
    });
}

bool any_model_present(transcription::models::SharedModelManager &models) {
    auto manager = models.get();
    if (!manager) return false;
    for (LocalModel model : transcription::models::catalogue_order())
        if (manager->is_present_local(model)) return true;
    return false;
}

bool valid_request_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id)
        if (!std::isalnum(c) || c > 0x7f) {
            if (c != '-') return false;
        }
    return true;
}

bool valid_language(std::string_view language) {
    if (language.size() > 32) return false;
    for (unsigned char c : language)
        if (!(std::isalpha(c) && c < 0x80) && c != '-') return false;
    return true;
}

std::string new_request_id() { return platform::util::Uuid::new_v4().to_string(); }

}  // namespace

// ---- Utility functions ---------------------------------------------------------------

NativeError parse_model_error() { return error("MODEL_UNKNOWN", "Unknown speech model."); }

std::expected<LocalModel, NativeError> parse_model(std::string_view name) {
    auto model = LocalModel::from_name(name);
    if (!model) return std::unexpected(parse_model_error());
    return *model;
}

std::expected<void, NativeError> ensure_model_not_in_use(const TranscriptionSnapshot &snapshot, LocalModel model) {
    const auto names = [&](const TranscriptionTarget &target) {
        const auto *local = local_of(target);
        if (!local) return false;
        auto parsed = LocalModel::from_name(local->model_id);
        return parsed && *parsed == model;
    };
    if (names(snapshot.configured_target) || (snapshot.active_target && names(*snapshot.active_target)))
        return std::unexpected(
                error("MODEL_IN_USE", "Switch to another model or cloud mode before removing this model."));
    return {};
}

bool can_reuse_selection(const std::optional<TranscriptionTarget> &active, const TranscriptionTarget &wanted,
                         std::optional<LocalModel> loaded, bool engine_present) {
    if (!engine_present || !active || active->value.index() != wanted.value.index()) return false;
    if (const auto *cloud = cloud_of(wanted)) return cloud_of(*active)->language == cloud->language;
    const std::string &id = local_of(wanted)->model_id;
    if (local_of(*active)->model_id != id) return false;
    auto parsed = LocalModel::from_name(id);
    return parsed && loaded && *loaded == *parsed;
}

std::expected<std::optional<TranscriberKind>, std::string> commit_candidate(EngineSlot &slot, TranscriberKind engine,
                                                                            storage::ConfigState &config,
                                                                            const TranscriptionTarget &target,
                                                                            bool save) {
    if (!save) {
        auto selected = slot.selected.lock();
        return std::exchange(*selected, std::move(engine));
    }
    auto saved = config.update([&target](storage::config::Config &c) -> std::expected<void, std::string> {
        if (const auto *local = local_of(target)) {
            c.transcription.mode = TranscriptionMode::local;
            c.transcription.model = local->model_id;
        } else {
            c.transcription.mode = TranscriptionMode::cloud;
            c.transcription.language = cloud_of(target)->language;
        }
        return {};
    });
    if (!saved) {
        std::optional<TranscriberKind> unused = std::move(engine);
        engine::destroy_on_this_thread(unused);
        return std::unexpected(saved.error());
    }
    auto selected = slot.selected.lock();
    return std::exchange(*selected, std::move(engine));
}

// ---- The service ---------------------------------------------------------------------

ModelSelectionService::ModelSelectionService(audio::AppHandlePtr app, std::shared_ptr<EngineSlot> engine,
                                             std::shared_ptr<transcription::models::SharedModelManager> models,
                                             std::shared_ptr<storage::ConfigState> config,
                                             std::shared_ptr<auth::SharedAuthService> account,
                                             std::string api_base_url)
    : app_(std::move(app)),
      engine_(std::move(engine)),
      models_(std::move(models)),
      config_(std::move(config)),
      account_(std::move(account)),
      api_base_url_(std::move(api_base_url)),
      book_(TranscriptionSnapshot{}) {
    const auto config_now = config_->snapshot().config;
    const TranscriptionTarget target = configured_target(config_now);
    tag_scope(target);
    const bool cloud = cloud_of(target) != nullptr;

    TranscriptionSnapshot initial;
    initial.revision = 0;
    initial.configured_target = target;
    initial.preferred_local_model_id = config_now.transcription.model;
    initial.preferred_cloud_language = config_now.transcription.language;
    initial.setup_complete = cloud || any_model_present(*models_);
    initial.readiness = TranscriptionReadiness::unavailable;
    book_.snapshot = std::move(initial);
}

void ModelSelectionService::restore() {
    const TranscriptionTarget target = snapshot().configured_target;
    (void)start(new_request_id(), book::Intent::select(target), true);
}

std::expected<TranscriptionSnapshot, NativeError> ModelSelectionService::select(SelectTranscriptionRequest request) {
    TranscriptionTarget target = std::move(request.target);
    if (auto *cloud = std::get_if<TranscriptionTarget::Cloud>(&target.value); cloud && cloud->language) {
        std::string language = platform::util::ascii_lower(platform::util::trim(*cloud->language));
        if (language.empty() || language == "auto")
            cloud->language.reset();
        else
            cloud->language = std::move(language);
    }
    if (!valid_request_id(request.request_id))
        return std::unexpected(error("INVALID_REQUEST_ID", "Invalid model request ID."));
    if (const auto *cloud = cloud_of(target); cloud && cloud->language && !valid_language(*cloud->language))
        return std::unexpected(error("INVALID_LANGUAGE", "Invalid transcription language."));
    if (auto *local = std::get_if<TranscriptionTarget::Local>(&target.value)) {
        auto model = parse_model(local->model_id);
        if (!model) return std::unexpected(model.error());
        local->model_id = model->config_name();
    }
    return start(std::move(request.request_id), book::Intent::select(std::move(target)), false);
}

std::expected<TranscriptionSnapshot, NativeError> ModelSelectionService::download(std::string_view model_name) {
    auto model = parse_model(model_name);
    if (!model) return std::unexpected(model.error());
    return start(new_request_id(), book::Intent::download(model->config_name()), false);
}

std::expected<TranscriptionSnapshot, NativeError> ModelSelectionService::delete_model(std::string_view model_name) {
    auto model = parse_model(model_name);
    if (!model) return std::unexpected(model.error());
    if (auto free = ensure_model_not_in_use(snapshot(), *model); !free) return std::unexpected(free.error());
    return start(new_request_id(), book::Intent::remove(model->config_name()), false);
}

std::expected<TranscriptionSnapshot, NativeError> ModelSelectionService::cancel(const std::string &request_id) {
    {
        std::lock_guard lock(book_mutex_);
        if (!book_.running_is(request_id)) return book_.snapshot;
        if (book_.snapshot.operation && book_.snapshot.operation->phase == ModelOperationPhase::committing)
            return std::unexpected(error("MODEL_COMMITTING", "The model is activating. Wait for activation to finish."));
        book_.running->cancel.cancel();
        book_.update(request_id, book::Change::draining());
    }
    emit();
    return snapshot();
}

std::expected<TranscriptionSnapshot, NativeError> ModelSelectionService::start(std::string request_id,
                                                                               book::Intent intent, bool restore) {
    book::Admission admission;
    {
        std::lock_guard lock(book_mutex_);
        admission = book_.admit(request_id, intent);
    }
    if (auto *refused = std::get_if<NativeError>(&admission)) return std::unexpected(std::move(*refused));
    if (std::holds_alternative<book::AlreadyAdmitted>(admission)) return snapshot();

    emit();
    book::Control control = std::get<book::Admitted>(admission).control;
    auto &runtime = platform::runtime::process_runtime();
    (void)platform::runtime::spawn(
            runtime, [self = shared_from_this(), control, intent = std::move(intent), restore, &runtime]()
                             -> asio::awaitable<void> {
                auto inner = platform::runtime::spawn(runtime, run(self, control, intent, restore));
                auto joining = inner.join();
                auto outcome = co_await std::move(joining);
                if (!outcome) {
                    platform::log::error(TARGET, "Model operation {} ended abnormally: {}", control.request_id,
                                         outcome.error());
                    self->finish(control.request_id, error("MODEL_WORKER_FAILED", WORKER_FAILED));
                } else if (!*outcome) {
                    self->finish(control.request_id, std::move(outcome->error()));
                } else {
                    self->finish(control.request_id, std::nullopt);
                }
            });
    return snapshot();
}

TranscriptionSnapshot ModelSelectionService::snapshot() const {
    std::lock_guard lock(book_mutex_);
    return book_.snapshot;
}

std::optional<ModelOperation> ModelSelectionService::operation(const std::string &operation_id) const {
    std::lock_guard lock(book_mutex_);
    return book_.operation(operation_id);
}

asio::awaitable<std::expected<void, std::string>> ModelSelectionService::wait(std::string operation_id) const {
    // Subscribed before the first look, so no change between it and the wait is missed.
    auto changed = changes_.subscribe();
    for (;;) {
        auto found = operation(operation_id);
        if (!found) co_return std::unexpected(std::string(RESULT_GONE));
        switch (found->state) {
            case ModelOperationState::running: break;
            case ModelOperationState::succeeded: co_return std::expected<void, std::string>{};
            case ModelOperationState::failed:
            case ModelOperationState::cancelled:
                co_return std::unexpected(found->error ? found->error->message : std::string(OPERATION_CANCELLED));
        }
        if (!co_await changed.changed()) co_return std::unexpected(std::string(RESULT_GONE));
    }
}

// ---- Reporting -----------------------------------------------------------------------

void ModelSelectionService::emit() const {
    changes_.send_modify([](std::uint64_t &n) { ++n; });
    if (!app_) return;
    (void)app_->emit(STATE_EVENT, platform::json::to_ordered_value(snapshot()));
}

void ModelSelectionService::phase(const std::string &operation_id, ModelOperationPhase phase) {
    change([&](book::Book &book) { book.update(operation_id, book::Change::to_phase(phase)); });
}

void ModelSelectionService::refresh_setup() {
    change([&](book::Book &book) {
        book.snapshot.setup_complete = cloud_of(book.snapshot.configured_target) || any_model_present(*models_);
        ++book.snapshot.revision;
    });
}

void ModelSelectionService::progress(const std::string &operation_id, std::uint64_t downloaded, std::uint64_t total) {
    change([&](book::Book &book) { book.update(operation_id, book::Change::progress(downloaded, total)); });
}

void ModelSelectionService::commit(const std::string &operation_id, const TranscriptionTarget &target, bool saved) {
    change([&](book::Book &book) {
        auto &snapshot = book.snapshot;
        snapshot.active_target = target;
        if (saved) {
            snapshot.configured_target = target;
            if (const auto *local = local_of(target))
                snapshot.preferred_local_model_id = local->model_id;
            else
                snapshot.preferred_cloud_language = cloud_of(target)->language;
        }
        snapshot.setup_complete = true;
        snapshot.readiness = TranscriptionReadiness::ready;
        ++snapshot.revision;
        book.update(operation_id, book::Change::to_target(target));
    });
}

void ModelSelectionService::loading(const std::string &operation_id, const book::Control &control) {
    change([&](book::Book &book) {
        if (!control.cancelled()) book.update(operation_id, book::Change::loading());
    });
}

void ModelSelectionService::mark_setup_complete() {
    change([](book::Book &book) {
        book.snapshot.setup_complete = true;
        ++book.snapshot.revision;
    });
}

void ModelSelectionService::finish(const std::string &operation_id, std::optional<NativeError> error) {
    change([&](book::Book &book) { book.finish(operation_id, std::move(error)); });
}

std::optional<LocalModel> ModelSelectionService::loaded_model() const {
    std::lock_guard lock(loaded_mutex_);
    return loaded_;
}

void ModelSelectionService::set_loaded_model(std::optional<LocalModel> model) {
    std::lock_guard lock(loaded_mutex_);
    loaded_ = model;
}

// ---- The selection worker ----------------------------------------------------------

struct ModelSelectionService::RunState {
    LeaseSlot lease;
    Candidate candidate;
    std::optional<std::uint64_t> generation;
    // A start-up restore that fell back from the saved model: active for
    // this run, the user's choice left as it is.
    bool fallback = false;
};

asio::awaitable<std::expected<void, NativeError>> ModelSelectionService::run(std::shared_ptr<ModelSelectionService> self,
                                                                             book::Control control,
                                                                             book::Intent intent, bool restore) {
    RunState state;
    // Every awaited operation is a named value: g++ 12 destroys temporaries
    // of a co_await expression twice.
    auto steps = run_steps(self, state, control, std::move(intent), restore);
    auto result = co_await std::move(steps);
    state.lease.reset();
    if (auto engine = state.candidate.take()) {
        auto disposing = engine::dispose(std::move(engine));
        co_await std::move(disposing);
    }
    co_return result;
}

asio::awaitable<std::expected<void, NativeError>> ModelSelectionService::run_steps(
        std::shared_ptr<ModelSelectionService> self, RunState &state, book::Control control, book::Intent intent,
        bool restore) {
    using Result = std::expected<void, NativeError>;
    auto &runtime = platform::runtime::process_runtime();

    if (const auto *select = std::get_if<book::Intent::Select>(&intent.value)) {
        if (const auto *cloud = cloud_of(select->target)) {
            const auto active = self->snapshot().active_target;
            auto slot = self->engine_->selected.lock();
            if (active && cloud_of(*active) && cloud_of(*active)->language == cloud->language && slot->has_value())
                co_return Result{};
        }
    }

    std::optional<ModelManager> manager = self->models_->get();
    const auto storage_unavailable = [] { return error("MODEL_STORAGE_UNAVAILABLE", "Model storage is unavailable."); };

    if (const auto *remove = std::get_if<book::Intent::Delete>(&intent.value)) {
        auto model = LocalModel::from_name(remove->model);
        if (!model) co_return std::unexpected(parse_model_error());
        if (auto free = ensure_model_not_in_use(self->snapshot(), *model); !free)
            co_return std::unexpected(free.error());
        if (!manager) co_return std::unexpected(storage_unavailable());
        auto deleting = platform::runtime::spawn_blocking(
                runtime, [m = *manager, model = *model]() -> std::expected<std::monostate, std::string> {
                    if (auto done = m.delete_local(model); !done) return std::unexpected(done.error());
                    return std::monostate{};
                });
        auto joining = self->join_worker<std::monostate>(std::move(deleting), control);
        auto deleted = co_await std::move(joining);
        if (!deleted) co_return std::unexpected(deleted.error());
        self->refresh_setup();
        if (self->app_) (void)self->app_->emit("model-uninstalled", nlohmann::ordered_json{{"model", remove->model}});
        co_return Result{};
    }

    if (const auto *select = std::get_if<book::Intent::Select>(&intent.value); select && cloud_of(select->target)) {
        const auto language = cloud_of(select->target)->language;
        if (!restore) {
            auto account = self->account_;
            auto check = [account]() -> asio::awaitable<std::expected<void, std::string>> {
                auto read = co_await account->lock.async_read();
                auto token = co_await account->service().get_access_token();
                if (!token) co_return std::unexpected(token.error());
                if (!*token || (*token)->empty()) co_return std::unexpected(std::string(SIGN_IN_REQUIRED));
                if (account->service().get_state().status != auth::AuthStatus::authenticated)
                    co_return std::unexpected(std::string(SIGN_IN_REQUIRED));
                co_return std::expected<void, std::string>{};
            };
            auto checking = platform::runtime::timeout(self->timing_.access_timeout, check());
            auto checked = co_await std::move(checking);
            if (!checked) co_return std::unexpected(error("AUTH_TIMEOUT", "Could not verify cloud access in time."));
            if (!*checked) co_return std::unexpected(error("AUTH_REQUIRED", checked->error()));
            auto read = co_await account->lock.async_read();
            state.generation = account->service().get_state().session_generation;
        }
        state.candidate.put(TranscriberKind::cloud(
                transcription::groq::GroqTranscriber::create(self->api_base_url_, language, self->account_, self->config_)));
        auto activating = activate(self, state, control, select->target);
        auto activated = co_await std::move(activating);
        co_return activated;
    }

    // A local selection or a download.
    if (!manager) co_return std::unexpected(storage_unavailable());
    const ModelManager working = manager->with_cancel_flag(control.cancel);
    const bool selection = std::holds_alternative<book::Intent::Select>(intent.value);
    const std::string name = selection ? local_of(intent.target())->model_id
                                       : std::get<book::Intent::Download>(intent.value).model;
    std::optional<LocalModel> model;
    if (restore) {
        model = LocalModel::from_name(name);
        if (!model) {
            const auto &order = transcription::models::catalogue_order();
            if (order.empty())
                co_return std::unexpected(error("MODEL_UNSUPPORTED", "No local models are supported on this computer."));
            model = order.front();
        }
        auto resolving = platform::runtime::spawn_blocking(
                runtime, [working, name]() -> std::expected<engine::Resolution, std::string> {
                    return engine::resolve_local_model(working, name);
                });
        auto joining = self->join_worker<engine::Resolution>(std::move(resolving), control);
        auto resolved = co_await std::move(joining);
        if (!resolved) co_return std::unexpected(resolved.error());
        const auto saved_model = LocalModel::from_name(name);  // a retired name maps to its successor
        if (!resolved->model) {
            // The saved model's own refusal says what to do; without one there is nothing to load yet.
            if (resolved->saved_refusal && saved_model)
                co_return std::unexpected(damaged_files_error(*saved_model, *resolved->saved_refusal));
            co_return std::unexpected(error("MODEL_NOT_DOWNLOADED", "Download a local speech model to begin."));
        }
        model = *resolved->model;
        if (!saved_model || *saved_model != *model) {
            state.fallback = true;
            platform::log::warn(TARGET,
                                "The saved speech model '{}' cannot be used (missing or damaged files); using '{}' for "
                                "this run and keeping '{}' as the choice",
                                name, model->config_name(), name);
        }
        self->change([&](book::Book &book) {
            book.update(control.request_id, book::Change::to_target(TranscriptionTarget::local(model->config_name())));
        });
    } else {
        auto parsed = parse_model(name);
        if (!parsed) co_return std::unexpected(parsed.error());
        model = *parsed;
    }

    auto installing = ensure_installed(self, control, working, *model, selection);
    auto installed = co_await std::move(installing);
    if (!installed) co_return std::unexpected(installed.error());
    // Files fetched again: the engine built from the damaged ones, if it is
    // the active one, is replaced by one built from the repaired files.
    const bool repaired = *installed;

    if (!selection) {
        self->mark_setup_complete();
        co_return Result{};
    }

    const TranscriptionTarget target = TranscriptionTarget::local(model->config_name());
    {
        const auto active = self->snapshot().active_target;
        auto slot = self->engine_->selected.lock();
        if (!repaired && can_reuse_selection(active, target, self->loaded_model(), slot->has_value()))
            co_return Result{};
    }

    self->phase(control.request_id, ModelOperationPhase::verifying);
    std::weak_ptr<ModelSelectionService> weak = self;
    auto on_verified = [weak, control] {
        if (auto service = weak.lock()) service->loading(control.request_id, control);
    };
    auto load = platform::runtime::spawn(runtime, engine::spawn_local_transcriber(working, *model, on_verified));
    auto joining = self->join_worker<engine::Parcel>(std::move(load), control);
    auto loaded = co_await std::move(joining);
    if (!loaded) co_return std::unexpected(loaded.error());
    auto engine = loaded->take();
    if (!engine) co_return std::unexpected(error("MODEL_WORKER_FAILED", WORKER_FAILED));
    state.candidate.put(std::move(*engine));
    auto activating = activate(self, state, control, target);
    auto activated = co_await std::move(activating);
    co_return activated;
}

asio::awaitable<std::expected<void, NativeError>> ModelSelectionService::activate(
        std::shared_ptr<ModelSelectionService> self, RunState &state, book::Control control,
        TranscriptionTarget target) {
    const auto cancelled = [] { return error("MODEL_CANCELLED", CHANGE_CANCELLED); };
    if (control.cancelled()) co_return std::unexpected(cancelled());
    self->phase(control.request_id, ModelOperationPhase::waiting_for_recording);
    if (!state.lease) {
        auto queued = commands::recording::RECORDING_SESSIONS.queue_activation(control.request_id);
        if (!queued) co_return std::unexpected(error("MODEL_ACTIVATION_FAILED", queued.error()));
        state.lease.emplace(std::move(*queued));
    }
    // No time limit: a running take is always allowed to finish. Its end
    // is announced by the registry, a cancel of this change by its flag.
    if (!state.lease->is_idle()) {
        auto idle = [&state] { return state.lease->is_idle(); };
        std::vector<asio::awaitable<void>> ends;
        ends.push_back(commands::recording::RECORDING_SESSIONS.until(idle));
        ends.push_back(control.cancel.raised());
        auto racing = platform::runtime::race(std::move(ends));
        co_await std::move(racing);
        if (control.cancelled()) co_return std::unexpected(cancelled());
    }
    if (state.generation) {
        auto read = co_await self->account_->lock.async_read();
        if (self->account_->service().get_state().session_generation != *state.generation)
            co_return std::unexpected(
                    error("AUTH_SUPERSEDED", "Your session changed while preparing cloud transcription."));
    }
    {
        std::lock_guard lock(self->book_mutex_);
        if (control.cancelled()) co_return std::unexpected(cancelled());
        self->book_.update(control.request_id, book::Change::committing());
    }
    self->emit();

    // From here on nothing cancels: the commit runs to its end.
    engine::Parcel incoming(*state.candidate.take());
    auto committing = platform::runtime::run_blocking(
            platform::runtime::process_runtime(),
            [slot = self->engine_, config = self->config_, incoming, target, save = !state.fallback]()
                    -> std::expected<engine::Parcel, std::string> {
                auto engine = incoming.take();
                auto previous = commit_candidate(*slot, std::move(*engine), *config, target, save);
                if (!previous) return std::unexpected(previous.error());
                return *previous ? engine::Parcel(std::move(**previous)) : engine::Parcel();
            });
    auto committed = co_await std::move(committing);
    if (!committed) {
        // The task died with the engine in its hands: never let it reach a task thread.
        engine::dispose_detached(incoming.take());
        co_return std::unexpected(error("STORAGE_WRITE_FAILED", "Could not finish saving the selected model."));
    }
    if (!*committed) co_return std::unexpected(storage_error("STORAGE_WRITE_FAILED", committed->error()));
    engine::Parcel previous = **committed;
    committed = std::expected<engine::Parcel, std::string>(engine::Parcel());

    const auto *local = local_of(target);
    self->set_loaded_model(local ? LocalModel::from_name(local->model_id) : std::nullopt);
    self->commit(control.request_id, target, !state.fallback);
    if (state.fallback && self->app_ && local) {
        const auto model = LocalModel::from_name(local->model_id);
        nlohmann::ordered_json notice;
        notice["kind"] = "model_fallback";
        notice["message"] = "Your saved speech model could not be loaded (its files are missing or damaged). Using " +
                            std::string(model ? model->display_name() : local->model_id) +
                            " for now; your choice in Settings is kept.";
        (void)self->app_->emit("injection-notice", notice);
    }
    tag_scope(target);
    state.lease.reset();
    auto disposing = engine::dispose(previous.take());
    co_await std::move(disposing);
    co_return std::expected<void, NativeError>{};
}

}  // namespace application::models
