#include "application/delivery.h"

#include "application/vocabulary_learning.h"
#include "observability/diagnostics.h"
#include "observability/reports.h"
#include "platform/log/log.h"
#include "platform/shell/main_thread.h"
#include "storage/config_state.h"

namespace application::delivery {

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::application::delivery";

using injection::InjectOutcome;

}  // namespace

asio::awaitable<std::expected<DeliveryReport, std::string>> deliver(DeliveryPorts &ports, std::string text, bool inject,
                                                                     BeginStep begin) {
    if (auto begun = begin(); !begun) co_return std::unexpected(begun.error());
    std::optional<VisibilityGuard> guard;
    if (inject) {
        // The guard first: a take cancelled while the pill hides still
        // brings it back.
        guard.emplace(ports);
        co_await ports.hide();
    }
    auto output = co_await ports.output(std::move(text), inject);
    // The pill comes back before any notice.
    guard.reset();
    if (!output) co_return std::unexpected(output.error());
    if (!inject) {
        ports.notice("copied_to_clipboard", COPIED_MESSAGE);
        co_return DeliveryReport{true, *output};
    }
    if (*output == InjectOutcome::ForegroundRestoreFailed)
        ports.notice("foreground_restore_failed", FOREGROUND_RESTORE_FAILED_MESSAGE);
    else if (*output == InjectOutcome::ClipboardOnly)
        ports.notice("clipboard_only", CLIPBOARD_ONLY_MESSAGE);
    co_return DeliveryReport{*output != InjectOutcome::Pasted, *output};
}

asio::awaitable<std::expected<InjectOutcome, std::string>> NativePorts::output(std::string text, bool inject) {
    auto work = [text = std::move(text), inject]() -> std::expected<InjectOutcome, std::string> {
        if (inject) return injection::linux::inject_text(text);
        if (auto copied = injection::linux::copy_to_clipboard(text); !copied) return std::unexpected(copied.error());
        return InjectOutcome::Pasted;
    };
    auto result = co_await platform::runtime::run_blocking(*runtime_, std::move(work));
    if (!result) co_return std::unexpected(std::string(WORKER_FAILED_MESSAGE));
    if (!*result) {
        const std::string code(observability::diagnostics::failure_code(result->error()));
        observability::capture_ux_failure_throttled_with_tags("delivery.output_failed", "injection",
                                                              {{"diagnostic.code", code}}, {});
        co_return std::unexpected(std::string(OUTPUT_FAILED_MESSAGE));
    }
    co_return **result;
}

asio::awaitable<void> NativePorts::hide() {
    if (!app_) co_return;
    platform::shell::Shell *app = app_;
    auto work = [app] {
        if (auto *pill = app->window("main")) pill->hide();
    };
    co_await platform::shell::run_on_main(std::move(work));
}

void NativePorts::notice(std::string_view kind, std::string_view message) {
    if (!app_) return;
    (void)app_->emit("injection-notice", platform::shell::Json{{"kind", kind}, {"message", message}});
}

void NativePorts::restore_visibility() {
    if (!app_) return;
    if (auto config = app_->states().find<storage::ConfigState>()) {
        const auto snapshot = config->snapshot();
        // Visibility "recording": the pill shows only while a take runs.
        if (snapshot.config.ui.show_overlay && snapshot.config.ui.auto_hide_overlay_when_idle) return;
    }
    if (surface_pill_) surface_pill_(*app_);
}

asio::awaitable<std::expected<DeliveryReport, std::string>> run_delivery(
    platform::runtime::Runtime &runtime, std::shared_ptr<DeliveryPorts> ports, DeliverySteps steps,
    history::HistoryCompletion completion, std::string text, commands::recording::SessionLease lease,
    std::optional<auth::AccountSession> account, bool inject, CompletionHook hook) {
    // Held in the frame: a cancelled task still releases the registry.
    std::optional<commands::recording::SessionLease> held(std::move(lease));
    BeginStep begin = [&]() -> std::expected<void, std::string> {
        if (!account) return held->begin_delivery();
        std::expected<void, std::string> begun;
        auto committed = account->guard.commit([&] { begun = held->begin_delivery(); });
        if (!committed) return committed;
        return begun;
    };
    auto delivering = deliver(*ports, text, inject, begin);
    auto delivered = co_await std::move(delivering);
    bool learn = false;
    if (delivered) {
        if (hook) hook(*delivered);
        // Named before the await: g++ 12 mishandles temporaries in an
        // awaited expression.
        auto record = [persist = steps.persist, completion = std::move(completion), text = std::move(text)]() mutable {
            return persist(std::move(completion), std::move(text));
        };
        auto persisted = co_await platform::runtime::run_blocking(runtime, std::move(record));
        if (!persisted || !*persisted) {
            platform::log::warn(TARGET, "Delivered text could not be saved to history");
            ports->notice("history_save_failed", HISTORY_SAVE_FAILED_MESSAGE);
        } else {
            learn = **persisted;
        }
    }
    held.reset();
    if (learn && steps.schedule_learning) steps.schedule_learning();
    co_return delivered;
}

platform::runtime::JoinHandle<std::expected<DeliveryReport, std::string>> deliver_transcript_for_account(
    platform::shell::Shell *app, SurfacePill surface_pill, history::HistoryCompletion completion, std::string text,
    commands::recording::SessionLease lease, std::optional<auth::AccountSession> account, bool inject,
    CompletionHook hook) {
    auto &runtime = platform::runtime::process_runtime();
    auto ports = std::make_shared<NativePorts>(app, runtime, surface_pill);
    DeliverySteps steps{
        [app](history::HistoryCompletion pending, std::string delivered_text) {
            return std::move(pending).persist(app, std::move(delivered_text));
        },
        [app] {
            if (app) application::vocabulary_learning::schedule(*app);
        },
    };
    return platform::runtime::spawn(
        runtime, run_delivery(runtime, std::move(ports), std::move(steps), std::move(completion), std::move(text),
                              std::move(lease), std::move(account), inject, std::move(hook)));
}

}  // namespace application::delivery
