// Installation and repair of a model's files before the selection worker
// loads the model or reports a download done. A damaged model whose engine
// is active keeps that engine while the files are fetched again: the
// download replaces a file whole (a new file renamed over the old one), so
// the working engine never sees a half-written one, and should the
// download fail, dictation goes on with it. The repaired model is then
// loaded and swapped in like any other selection.
#include "application/models/service.h"

#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

#include <nlohmann/json.hpp>

namespace application::models {

namespace {

using transcription::models::DownloadProgress;

const TranscriptionTarget::Local *local_of(const std::optional<TranscriptionTarget> &target) {
    return target ? std::get_if<TranscriptionTarget::Local>(&target->value) : nullptr;
}

}  // namespace

asio::awaitable<std::expected<bool, NativeError>> ModelSelectionService::ensure_installed(
        std::shared_ptr<ModelSelectionService> self, book::Control control, ModelManager manager, LocalModel model,
        bool selection) {
    auto &runtime = platform::runtime::process_runtime();
    self->phase(control.request_id, ModelOperationPhase::verifying);
    auto verifying = platform::runtime::spawn_blocking(runtime, [manager, model]() -> std::expected<bool, std::string> {
        return manager.verify_local(model).has_value();
    });
    auto joining = self->join_worker<bool>(std::move(verifying), control);
    auto verified = co_await std::move(joining);
    if (!verified) co_return std::unexpected(verified.error());
    if (*verified) co_return false;

    // The snapshot is a copy: it must outlive the pointer into it.
    const auto snapshot = self->snapshot();
    const auto *active = local_of(snapshot.active_target);
    if (active && active->model_id == model.config_name() && !selection)
        co_return std::unexpected(error("MODEL_IN_USE", "Select this model to repair and reload its missing files."));
    auto downloading = download_files(self, control, std::move(manager), model);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) co_return std::unexpected(downloaded.error());
    co_return true;
}

asio::awaitable<std::expected<void, NativeError>> ModelSelectionService::download_files(
        std::shared_ptr<ModelSelectionService> self, book::Control control, ModelManager manager, LocalModel model) {
    using Result = std::expected<void, NativeError>;
    auto &runtime = platform::runtime::process_runtime();
    const auto &clock = platform::runtime::system_monotonic_clock();
    const auto interval = self->timing_.progress_interval;
    self->phase(control.request_id, ModelOperationPhase::downloading);

    auto [sender, receiver] = platform::runtime::bounded_channel<DownloadProgress>(100);
    auto task = platform::runtime::spawn(
            runtime, [manager, model, sender = std::optional(std::move(sender)), &runtime]() mutable {
                return manager.download_local(runtime, model, std::move(sender));
            });

    // The first message is always published.
    auto last_published = clock.now() - std::chrono::seconds(1);
    const auto publish = [&](DownloadProgress p) {
        const auto now = clock.now();
        if (now - last_published < interval && p.first < p.second) return;
        last_published = now;
        self->progress(control.request_id, p.first, p.second);
        if (!self->app_) return;
        nlohmann::ordered_json payload;
        payload["downloaded"] = p.first;
        payload["jobId"] = control.request_id;
        payload["model"] = model.config_name();
        payload["percent"] = static_cast<double>(p.first) / static_cast<double>(std::max<std::uint64_t>(p.second, 1)) * 100.0;
        payload["total"] = p.second;
        (void)self->app_->emit("download-progress", payload);
    };
    const auto ended = [&](const platform::runtime::JoinHandle<std::expected<void, std::string>>::Result &outcome)
            -> Result {
        if (control.cancelled()) return std::unexpected(error("MODEL_CANCELLED", CHANGE_CANCELLED));
        if (!outcome)
            return std::unexpected(error("MODEL_DOWNLOAD_FAILED", "The download worker stopped unexpectedly."));
        if (!*outcome) return std::unexpected(storage_error("MODEL_DOWNLOAD_FAILED", outcome->error()));
        return {};
    };

    bool listening = true;
    for (;;) {
        if (task.is_finished()) {
            while (auto left = receiver.try_recv()) publish(*left);
            auto joining = task.join();
            auto outcome = co_await std::move(joining);
            co_return ended(outcome);
        }
        if (listening) {
            auto receiving = platform::runtime::timeout(interval, receiver.recv());
            auto got = co_await std::move(receiving);
            if (got) {
                if (*got)
                    publish(**got);
                else
                    listening = false;  // the download task ended and dropped its sender
                continue;
            }
        } else {
            auto joining = platform::runtime::timeout(interval, task.join());
            auto done = co_await std::move(joining);
            if (done) co_return ended(*done);
        }
        if (control.cancelled()) {
            self->phase(control.request_id, ModelOperationPhase::draining);
            auto joining = task.join();
            (void)co_await std::move(joining);
            co_return std::unexpected(error("MODEL_CANCELLED", "Model download cancelled."));
        }
    }
}

}  // namespace application::models
