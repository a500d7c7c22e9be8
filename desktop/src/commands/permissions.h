// Whether dictation can work on this desktop: a usable microphone, text
// delivery, the display server and how global shortcuts are captured. On
// Linux nothing is requested from the system; both commands only probe and
// report, each probe bounded so an audio stack that hangs cannot hold the
// answer.
#pragma once

#include "commands/audio.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/invocation.h"
#include "storage/config_state.h"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace commands::permissions {

inline constexpr std::string_view TARGET = "quillory_desktop_lib::commands::permissions";

// How long a probe may take before its fallback answers.
inline constexpr std::chrono::milliseconds PROBE_LIMIT{2000};

inline constexpr const char *MICROPHONE_TIMEOUT_DETAIL =
        "Quillory could not finish checking microphone access quickly enough. Open audio settings and try again if "
        "recording fails.";
inline constexpr const char *MICROPHONE_HINT =
        "Check that PipeWire or PulseAudio is running, install pipewire-alsa if needed, and verify microphone "
        "permissions.";

struct MicrophoneStatus {
    bool available = false;
    std::optional<std::string> detail;
    bool privacy_denied = false;  // never set on Linux
    friend bool operator==(const MicrophoneStatus &, const MicrophoneStatus &) = default;
};

struct PermissionStatus {
    bool microphone = false;
    std::optional<std::string> microphone_detail;
    bool microphone_privacy_denied = false;
    bool accessibility = true;
    bool injection_available = false;
    std::string display_server;
    std::optional<std::string> hotkey_backend;
    bool hotkey_supported = false;
    std::optional<std::string> hotkey_detail;
    std::optional<std::string> desktop_session;

    nlohmann::ordered_json to_json() const;
};

// One probe started on the blocking pool, waited for with a deadline. A
// probe that overran is left to finish on its own; its value is dropped.
template <class T>
class BlockingProbe {
public:
    template <class Probe>
    explicit BlockingProbe(Probe probe) : outcome_(std::make_shared<Outcome>()) {
        asio::post(platform::runtime::process_runtime().blocking_executor(),
                   [outcome = outcome_, probe = std::move(probe)]() mutable {
                       std::expected<T, std::string> value = [&]() -> std::expected<T, std::string> {
                           try {
                               return probe();
                           } catch (...) {
                               return std::unexpected(platform::runtime::panic_message(std::current_exception()));
                           }
                       }();
                       std::lock_guard lock(outcome->mutex);
                       outcome->value = std::move(value);
                       outcome->done.notify_all();
                   });
    }

    // The probe's value, or `fallback` (logged under `name`) when it threw
    // or had not finished by `deadline`.
    T wait(std::string_view name, T fallback, std::chrono::steady_clock::time_point deadline,
           std::chrono::milliseconds limit) {
        std::unique_lock lock(outcome_->mutex);
        if (!outcome_->done.wait_until(lock, deadline, [&] { return outcome_->value.has_value(); })) {
            platform::log::warn(TARGET, "{} probe timed out after {}ms", name, limit.count());
            return fallback;
        }
        if (!*outcome_->value) {
            platform::log::warn(TARGET, "{} probe panicked or was cancelled: {}", name, outcome_->value->error());
            return fallback;
        }
        return std::move(**outcome_->value);
    }

private:
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::expected<T, std::string>> value;
    };
    std::shared_ptr<Outcome> outcome_;
};

// Runs `probe` on the blocking pool and waits at most `limit` for it: its
// value, or `fallback` when it threw or did not finish in time.
template <class T, class Probe>
T run_blocking_probe(std::string_view name, T fallback, Probe probe, std::chrono::milliseconds limit = PROBE_LIMIT) {
    BlockingProbe<T> started(std::move(probe));
    return started.wait(name, std::move(fallback), std::chrono::steady_clock::now() + limit, limit);
}

// Whether the device can open an input stream: a default input
// configuration, else at least one supported one; the audio library's text
// when its configurations cannot be read.
namespace check_microphone_permission_probe {
std::expected<bool, std::string> device_has_usable_input_config(platform::audio::Device &device);
}

// The microphone probe (blocking): the open capture when it holds a stream,
// else the preferred device, the default device, then any input device.
MicrophoneStatus check_microphone_permission(storage::ConfigState &config, audio::ManagedAudioCapture &capture);

// Both probes at once (each bounded), then the shortcut capability and the
// display server.
PermissionStatus build_permission_status(std::shared_ptr<storage::ConfigState> config,
                                         std::shared_ptr<audio::ManagedAudioCapture> capture,
                                         std::chrono::milliseconds limit = PROBE_LIMIT);

platform::shell::CommandResult check_permissions(platform::shell::Invocation &call);
platform::shell::CommandResult request_permissions(platform::shell::Invocation &call);

}  // namespace commands::permissions
