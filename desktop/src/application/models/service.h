// The single owner of the choice of the transcription engine dictation
// uses. It takes three kinds of request (select a target, download a local
// model, delete one), admits one at a time into its operation book, runs it
// in the background through the selection worker, and publishes every
// change as "transcription-state-changed" with the whole snapshot.
//
// The engine slot changes only at a commit, after the settings were saved,
// and only while the recording registry holds the switch's activation lease,
// so a switch never lands inside a take. A failed or cancelled switch leaves
// the previous engine in place, a repair of the active model included.
#pragma once

#include "application/models.h"
#include "application/models/book.h"
#include "application/models/engine.h"
#include "application/models/error.h"
#include "application/models/worker.h"
#include "audio/seams.h"
#include "auth/account_session.h"
#include "commands/recording.h"
#include "contracts/transcription.h"
#include "storage/config_state.h"
#include "platform/runtime/channel.h"
#include "transcription/models.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace application::models {

using quillory_contracts::ModelOperation;
using quillory_contracts::ModelOperationPhase;
using quillory_contracts::SelectTranscriptionRequest;
using quillory_contracts::TranscriptionSnapshot;
using quillory_contracts::TranscriptionTarget;
using transcription::models::LocalModel;
using transcription::models::ModelManager;

inline constexpr std::string_view STATE_EVENT = "transcription-state-changed";
inline constexpr std::string_view SIGN_IN_REQUIRED = "You must be signed in to use Quillory.";
inline constexpr std::string_view RESULT_GONE = "Model operation result is no longer available";
inline constexpr std::string_view OPERATION_CANCELLED = "Model operation cancelled";

// Owns a freshly built engine until the commit takes it; one dropped while
// it still holds an engine destroys it on the blocking pool.
class Candidate {
public:
    Candidate() = default;
    Candidate(const Candidate &) = delete;
    Candidate &operator=(const Candidate &) = delete;
    ~Candidate() { engine::dispose_detached(take()); }

    void put(TranscriberKind engine) { engine_ = std::move(engine); }
    std::optional<TranscriberKind> take() { return std::exchange(engine_, std::nullopt); }

private:
    std::optional<TranscriberKind> engine_;
};

using LeaseSlot = std::optional<commands::recording::ActivationLease>;

NativeError parse_model_error();
std::expected<LocalModel, NativeError> parse_model(std::string_view name);
std::expected<void, NativeError> ensure_model_not_in_use(const TranscriptionSnapshot &snapshot, LocalModel model);
bool can_reuse_selection(const std::optional<TranscriptionTarget> &active, const TranscriptionTarget &wanted,
                         std::optional<LocalModel> loaded, bool engine_present);
// Saves the target (unless `save` is false: a start-up fallback), then
// swaps the engine in; the previous engine, or the settings' failure text
// (the slot then untouched, the new engine destroyed on this thread).
// Blocking.
std::expected<std::optional<TranscriberKind>, std::string> commit_candidate(EngineSlot &slot, TranscriberKind engine,
                                                                            storage::ConfigState &config,
                                                                            const TranscriptionTarget &target,
                                                                            bool save = true);

class ModelSelectionService : public std::enable_shared_from_this<ModelSelectionService> {
public:
    ModelSelectionService(audio::AppHandlePtr app, std::shared_ptr<EngineSlot> engine,
                          std::shared_ptr<transcription::models::SharedModelManager> models,
                          std::shared_ptr<storage::ConfigState> config, std::shared_ptr<auth::SharedAuthService> account,
                          std::string api_base_url);

    // Activates the configured target in the background (start-up).
    void restore();

    std::expected<TranscriptionSnapshot, NativeError> select(SelectTranscriptionRequest request);
    std::expected<TranscriptionSnapshot, NativeError> download(std::string_view model_name);
    std::expected<TranscriptionSnapshot, NativeError> delete_model(std::string_view model_name);
    std::expected<TranscriptionSnapshot, NativeError> cancel(const std::string &request_id);
    std::expected<TranscriptionSnapshot, NativeError> start(std::string request_id, book::Intent intent, bool restore);

    TranscriptionSnapshot snapshot() const;
    std::optional<ModelOperation> operation(const std::string &operation_id) const;
    // Waits until the operation ends (every change of the book is
    // announced): success, or its failure as text.
    asio::awaitable<std::expected<void, std::string>> wait(std::string operation_id) const;

    // Reporting, from the worker.
    void emit() const;
    void phase(const std::string &operation_id, ModelOperationPhase phase);
    void refresh_setup();
    void progress(const std::string &operation_id, std::uint64_t downloaded, std::uint64_t total);
    // `saved`: the target is also the user's choice now; a start-up
    // fallback is active for this run only.
    void commit(const std::string &operation_id, const TranscriptionTarget &target, bool saved = true);
    void loading(const std::string &operation_id, const book::Control &control);
    void mark_setup_complete();
    void finish(const std::string &operation_id, std::optional<NativeError> error);

    const std::shared_ptr<EngineSlot> &engine_slot() const { return engine_; }
    const std::shared_ptr<transcription::models::SharedModelManager> &models() const { return models_; }
    const std::shared_ptr<storage::ConfigState> &config() const { return config_; }
    const Timing &timing() const { return timing_; }
    // Shorter waits for tests; set before the first operation.
    void set_timing(Timing timing) { timing_ = timing; }

    // The body of one operation (the selection worker).
    static asio::awaitable<std::expected<void, NativeError>> run(std::shared_ptr<ModelSelectionService> self,
                                                                 book::Control control, book::Intent intent,
                                                                 bool restore);
    // Makes sure the model's files are present and valid, fetching what is
    // missing or damaged; true when files were fetched. The active model's
    // engine stays in place meanwhile (a selection of it repairs it; a
    // download request of it is refused).
    static asio::awaitable<std::expected<bool, NativeError>> ensure_installed(
            std::shared_ptr<ModelSelectionService> self, book::Control control, ModelManager manager, LocalModel model,
            bool selection);

    // Supervises one blocking step of `control`'s operation.
    template <class T>
    asio::awaitable<std::expected<T, NativeError>> join_worker(
            platform::runtime::JoinHandle<std::expected<T, std::string>> step, const book::Control &control) {
        auto self = shared_from_this();
        const std::string id = control.request_id;
        std::function<void()> draining = [self, id] { self->phase(id, ModelOperationPhase::draining); };
        // Awaited as a named value: g++ 12 destroys temporaries of a co_await
        // expression twice.
        auto joining = worker::join<T>(std::move(step), timing_.worker_timeout, control, std::move(draining),
                                       *timing_.worker_clock);
        auto joined = co_await std::move(joining);
        co_return joined;
    }

private:
    struct RunState;
    static asio::awaitable<std::expected<void, NativeError>> run_steps(std::shared_ptr<ModelSelectionService> self,
                                                                       RunState &state, book::Control control,
                                                                       book::Intent intent, bool restore);
    static asio::awaitable<std::expected<void, NativeError>> activate(std::shared_ptr<ModelSelectionService> self,
                                                                      RunState &state, book::Control control,
                                                                      TranscriptionTarget target);
    static asio::awaitable<std::expected<void, NativeError>> download_files(
            std::shared_ptr<ModelSelectionService> self, book::Control control, ModelManager manager,
            LocalModel model);

    template <class F>
    void change(F &&apply) {
        {
            std::lock_guard lock(book_mutex_);
            apply(book_);
        }
        emit();
    }
    std::optional<LocalModel> loaded_model() const;
    void set_loaded_model(std::optional<LocalModel> model);

    audio::AppHandlePtr app_;
    std::shared_ptr<EngineSlot> engine_;
    std::shared_ptr<transcription::models::SharedModelManager> models_;
    std::shared_ptr<storage::ConfigState> config_;
    std::shared_ptr<auth::SharedAuthService> account_;
    std::string api_base_url_;
    Timing timing_;

    mutable std::mutex book_mutex_;
    book::Book book_;
    // Announced after every change of the book, with the page's event.
    platform::runtime::WatchSender<std::uint64_t> changes_ =
            platform::runtime::watch_channel<std::uint64_t>(0).first;
    // Which local model the slot's engine was built from (the engine itself
    // does not say); none for the cloud or an empty slot.
    mutable std::mutex loaded_mutex_;
    std::optional<LocalModel> loaded_;
};

}  // namespace application::models
