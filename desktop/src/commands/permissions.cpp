/*
 * Answers whether dictation can work by probing the microphone and text injection and adding what
 * the key listener and display server report. Both commands resolve the shared config and audio
 * capture, then call build_permission_status, which runs the two probes in parallel on the
 * blocking pool under one deadline. The microphone probe tries ever wider sources and stops at the
 * first usable one, so later steps run only when earlier ones failed. Failures along the way are
 * logged and lead to the next source; only the last one reaches the page as a detail text.
 */
#include "commands/permissions.h"

#include "audio/capture.h"
#include "audio/seams.h"
#include "injection/linux.h"
#include "utils/push_to_talk.h"

#include <vector>

namespace commands::permissions {
namespace {

using platform::audio::Device;
using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;
using check_microphone_permission_probe::device_has_usable_input_config;

// The input devices in the audio host's order: those with at least one
// input configuration.
std::expected<std::vector<std::shared_ptr<Device>>, std::string> input_devices(platform::audio::Host &host) {
    // An enumeration failure is returned as an error, so callers can tell it from a machine that
    // simply has no input devices.
    auto devices = host.devices();
    if (!devices) return std::unexpected(devices.error().text());
    std::vector<std::shared_ptr<Device>> inputs;
    for (auto &device : *devices)
        if (::audio::capture::supports_input(*device)) inputs.push_back(std::move(device));
    return inputs;
}

// The open capture answers at once when it holds a stream. A capture that
// another holder has locked (a take being started or stopped) is never
// waited for: it is probed through the devices instead.
bool open_capture_has_stream(audio::ManagedAudioCapture &managed) {
    // The guard in `slot` must stay alive while the capture is read below. A poisoned slot counts
    // as no stream, which sends the check on to the devices.
    auto slot = managed.slot.try_lock();
    if (!slot || slot->poisoned()) return false;
    return (*slot)->capture && (*slot)->capture->initialized();
}

MicrophoneStatus usable() { return MicrophoneStatus{true, std::nullopt, false}; }

}  // namespace

namespace check_microphone_permission_probe {

// Three outcomes: true for usable, false when the device lists no input configuration, and an
// error when the list cannot be read. A missing default configuration is not final, since the
// supported ones are then consulted.
std::expected<bool, std::string> device_has_usable_input_config(Device &device) {
    if (device.default_input_config()) return true;
    auto ranges = device.supported_input_configs();
    if (!ranges) return std::unexpected(ranges.error().text());
    return !ranges->empty();
}

}  // namespace check_microphone_permission_probe

nlohmann::ordered_json PermissionStatus::to_json() const {
    // Absent values are written as null rather than left out, so the page finds the same keys in
    // each answer. The return type is spelled out because the two returns have different types.
    auto optional = [](const std::optional<std::string> &value) -> nlohmann::ordered_json {
        if (!value) return nullptr;
        return *value;
    };
    nlohmann::ordered_json json;
    json["microphone"] = microphone;
    json["microphone_detail"] = optional(microphone_detail);
    json["microphone_privacy_denied"] = microphone_privacy_denied;
    json["accessibility"] = accessibility;
    json["injection_available"] = injection_available;
    json["display_server"] = display_server;
    json["hotkey_backend"] = optional(hotkey_backend);
    json["hotkey_supported"] = hotkey_supported;
    json["hotkey_detail"] = optional(hotkey_detail);
    json["desktop_session"] = optional(desktop_session);
    return json;
}

MicrophoneStatus check_microphone_permission(storage::ConfigState &config, audio::ManagedAudioCapture &capture) {
    // Comes before any use of the audio host, so a capture that already holds a stream is not
    // disturbed by enumerating devices.
    if (open_capture_has_stream(capture)) return usable();

    const std::optional<std::string> preferred = config.snapshot().config.audio.preferred_input_device;
    const auto host = ::audio::audio_host();

    if (preferred) {
        // Failing to list devices does not end the check: the default device is asked for
        // separately and may still be usable.
        if (auto devices = input_devices(*host); !devices) {
            platform::log::warn(TARGET, "Failed to enumerate input devices while checking preferred microphone '{}': {}", *preferred,
                 devices.error());
        } else {
            for (const auto &device : *devices) {
                const std::string name = device->name();
                // Matched by exact name. Only the first device with that name is examined here,
                // but the scan of all inputs further down can still reach another one with the
                // same name.
                if (name != *preferred) continue;
                const auto found = device_has_usable_input_config(*device);
                if (found && *found) return usable();
                // `found` holding false means the formats were read and there were none; `found`
                // holding an error means they could not be read. The two are logged differently
                // but both go on to a fallback.
                if (found)
                    platform::log::warn(TARGET, "The selected microphone '{}' was found, but no usable input configuration is available. "
                         "Looking for a fallback microphone.",
                         name);
                else
                    platform::log::warn(TARGET, "The selected microphone '{}' was found, but Quillory could not read its input formats: {}. "
                         "Looking for a fallback microphone.",
                         name, found.error());
                break;
            }
        }
    }

    // A host without a default input device is passed over without a log line.
    if (const auto device = host->default_input_device()) {
        const std::string name = device->name();
        const auto found = device_has_usable_input_config(*device);
        if (found && *found) return usable();
        if (found)
            platform::log::warn(TARGET, "Default microphone '{}' has no usable input configuration. Looking for another available input "
                 "device.",
                 name);
        else
            platform::log::warn(TARGET, "Default microphone '{}' could not be inspected: {}. Looking for another available input device.",
                 name, found.error());
    }

    // Lists the devices afresh instead of reusing the earlier list. Devices already tried are not
    // excluded, so a preferred microphone that failed above is probed again here and may be logged
    // a second time as skipped.
    if (auto devices = input_devices(*host); !devices) {
        platform::log::warn(TARGET, "Failed to enumerate input devices while looking for a fallback microphone: {}", devices.error());
    } else {
        for (const auto &device : *devices) {
            const std::string name = device->name();
            const auto found = device_has_usable_input_config(*device);
            if (found && *found) {
                platform::log::warn(TARGET, "Using non-default microphone '{}' because the preferred/default device was unavailable during "
                     "permission checks.",
                     name);
                return usable();
            }
            if (found)
                platform::log::warn(TARGET, "Skipping microphone '{}' during permission checks because no usable input configuration is "
                     "available.",
                     name);
            else
                platform::log::warn(TARGET, "Skipping microphone '{}' during permission checks because its input formats could not be read: "
                     "{}",
                     name, found.error());
        }
    }

    // Reached only when no source was usable. The first sentence names the selected microphone if
    // one is configured, and the hint follows in both cases.
    std::string detail = preferred ? "The selected microphone '" + *preferred +
                                             "' is unavailable, and Quillory could not find any usable fallback "
                                             "microphone. "
                                   : std::string("Quillory could not find any usable microphone. ");
    detail += MICROPHONE_HINT;
    platform::log::warn(TARGET, "{}", detail);
    return MicrophoneStatus{false, std::move(detail), false};
}

PermissionStatus build_permission_status(std::shared_ptr<storage::ConfigState> config,
                                         std::shared_ptr<audio::ManagedAudioCapture> capture,
                                         std::chrono::milliseconds limit) {
    // One deadline serves both waits, so they do not add up. With a limit of 2000 ms, a microphone
    // probe that takes 1500 ms leaves 500 ms to wait for injection, which has been running all
    // that time; the two waits end after about 2000 ms, not 4000.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The shared pointers are captured by value because a probe that overruns keeps running after
    // this function has returned and still needs the config and the capture.
    BlockingProbe<MicrophoneStatus> microphone(
            [config, capture]() { return check_microphone_permission(*config, *capture); });
    // Started before the first wait below; constructing it after that wait would make the probes
    // run one after the other.
    BlockingProbe<bool> injection([]() { return injection::is_available(); });
    const MicrophoneStatus heard = microphone.wait(
            "permissions.microphone", MicrophoneStatus{false, std::string(MICROPHONE_TIMEOUT_DETAIL), false}, deadline,
            limit);
    // If the microphone used up the whole deadline, this wait does not block, yet an injection
    // result that is already there is still used, because the value is checked before the timeout
    // counts.
    const bool can_inject = injection.wait("permissions.injection", false, deadline, limit);

    // The shortcut capability as the listener reports it; the display server
    // always comes from the injection module.
    const auto listener = utils::push_to_talk::get_listener_status();
    PermissionStatus status;
    status.microphone = heard.available;
    status.microphone_detail = heard.detail;
    // This and the accessibility value are constants here, not results of a probe.
    status.microphone_privacy_denied = false;
    status.accessibility = true;
    status.injection_available = can_inject;
    // Only two answers exist: whatever is not detected as Wayland is reported as "x11".
    status.display_server =
            injection::linux::detect_display_server() == injection::linux::DisplayServer::wayland ? "wayland" : "x11";
    status.hotkey_backend = listener.hotkey_backend;
    status.hotkey_supported = listener.hotkey_supported;
    status.hotkey_detail = listener.hotkey_detail;
    status.desktop_session = listener.desktop_session;
    return status;
}

namespace {

// Shared by both commands. A missing state ends the call before any probe starts; otherwise the
// default limit of 2000 ms applies.
CommandResult answer_status(Invocation &call) {
    auto config = platform::shell::state<storage::ConfigState>(call, "config_state");
    if (!config) return std::unexpected(config.error());
    auto capture = platform::shell::state<audio::ManagedAudioCapture>(call, "audio_capture");
    if (!capture) return std::unexpected(capture.error());
    return Json(build_permission_status(*config, *capture).to_json());
}

}  // namespace

CommandResult check_permissions(Invocation &call) {
    platform::log::info(TARGET, "Checking permissions");
    return answer_status(call);
}

// Does the same work as check_permissions and differs only in its log line; no system prompt is
// opened here.
CommandResult request_permissions(Invocation &call) {
    platform::log::info(TARGET, "Requesting permissions");
    return answer_status(call);
}

}  // namespace commands::permissions
