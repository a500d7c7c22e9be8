// The last stage of a dictation: deliver the final text into the
// application that had the focus (or leave it on the clipboard with a
// notice), record it in the history, free the recording registry and ask
// for a dictionary learning pass.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/history.h"
#include "auth/account_session.h"
#include "commands/recording.h"
#include "injection/linux.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace application::delivery {

// The notice texts the page shows.
inline constexpr std::string_view COPIED_MESSAGE =
    "Transcript copied to clipboard \u2014 press Ctrl+V / Cmd+V to paste";
inline constexpr std::string_view FOREGROUND_RESTORE_FAILED_MESSAGE =
    "Couldn't confirm your original text field \u2014 text copied to clipboard, press Ctrl+V / Cmd+V to paste";
inline constexpr std::string_view CLIPBOARD_ONLY_MESSAGE =
    "Text copied \u2014 press Ctrl+V to paste into your intended app. This desktop cannot verify the original "
    "paste destination.";
inline constexpr std::string_view HISTORY_SAVE_FAILED_MESSAGE =
    "Your text was delivered, but could not be saved to history. Check available disk space.";
inline constexpr std::string_view OUTPUT_FAILED_MESSAGE =
    "Couldn't insert your text. Focus the intended text field and check text injection permissions in Settings.";
inline constexpr std::string_view WORKER_FAILED_MESSAGE = "Text delivery worker failed";

struct DeliveryReport {
    bool left_on_clipboard = false;
    injection::InjectOutcome outcome = injection::InjectOutcome::Pasted;
    bool operator==(const DeliveryReport &) const = default;
};

// The desktop side effects of a delivery.
class DeliveryPorts {
public:
    virtual ~DeliveryPorts() = default;
    // Puts the text on the clipboard and, with `inject`, pastes it.
    virtual asio::awaitable<std::expected<injection::InjectOutcome, std::string>> output(std::string text,
                                                                                         bool inject) = 0;
    // Hides the pill before a paste; done once it is hidden.
    virtual asio::awaitable<void> hide() = 0;
    virtual void notice(std::string_view kind, std::string_view message) = 0;
    // Brings the pill back after a paste (run by VisibilityGuard).
    virtual void restore_visibility() = 0;
};

// Held while a paste runs; brings the pill back when it goes.
class VisibilityGuard {
public:
    explicit VisibilityGuard(DeliveryPorts &ports) : ports_(&ports) {}
    ~VisibilityGuard() {
        if (ports_) ports_->restore_visibility();
    }
    VisibilityGuard(const VisibilityGuard &) = delete;
    VisibilityGuard &operator=(const VisibilityGuard &) = delete;

private:
    DeliveryPorts *ports_;
};

using BeginStep = std::function<std::expected<void, std::string>()>;

// Runs the begin step, then the output (hiding the pill around a paste),
// then the notice that matches the outcome.
asio::awaitable<std::expected<DeliveryReport, std::string>> deliver(DeliveryPorts &ports, std::string text, bool inject,
                                                                     BeginStep begin);

// Brings the pill into view. The delivery decides when; the program's
// window commands, above it, know how (commands::window::surface_widget_window).
using SurfacePill = void (*)(platform::shell::Shell &app);

// The desktop program's ports.
class NativePorts : public DeliveryPorts {
public:
    NativePorts(platform::shell::Shell *app, platform::runtime::Runtime &runtime, SurfacePill surface_pill)
        : app_(app), runtime_(&runtime), surface_pill_(surface_pill) {}
    asio::awaitable<std::expected<injection::InjectOutcome, std::string>> output(std::string text, bool inject) override;
    asio::awaitable<void> hide() override;
    void notice(std::string_view kind, std::string_view message) override;
    void restore_visibility() override;

private:
    platform::shell::Shell *app_;
    platform::runtime::Runtime *runtime_;
    SurfacePill surface_pill_;
};

using CompletionHook = std::function<void(const DeliveryReport &)>;

// What the delivery task does besides the ports: the history step (run on
// the blocking pool) and the learning request.
struct DeliverySteps {
    std::function<std::expected<bool, std::string>(history::HistoryCompletion, std::string)> persist;
    std::function<void()> schedule_learning;
};

// The delivery task itself, with its ports and steps given.
asio::awaitable<std::expected<DeliveryReport, std::string>> run_delivery(
    platform::runtime::Runtime &runtime, std::shared_ptr<DeliveryPorts> ports, DeliverySteps steps,
    history::HistoryCompletion completion, std::string text, commands::recording::SessionLease lease,
    std::optional<auth::AccountSession> account, bool inject, CompletionHook hook);

// Starts the delivery of one take on the runtime with NativePorts.
platform::runtime::JoinHandle<std::expected<DeliveryReport, std::string>> deliver_transcript_for_account(
    platform::shell::Shell *app, SurfacePill surface_pill, history::HistoryCompletion completion, std::string text,
    commands::recording::SessionLease lease, std::optional<auth::AccountSession> account, bool inject,
    CompletionHook hook);

}  // namespace application::delivery
