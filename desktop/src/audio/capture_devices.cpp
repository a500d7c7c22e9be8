// Which microphone to open and with which configuration, and the list of
// microphones the settings page offers.
#include "audio/capture.h"

#include "platform/unicode/case.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

namespace audio::capture {
namespace {

using platform::audio::Device;
using platform::audio::Host;

constexpr std::array<std::string_view, 7> LOOPBACK_FRAGMENTS = {
    "stereo mix", "line in", "loopback", "virtual", "cable", "what u hear", "wave out"};

void saturating_add(std::uint64_t &counter) {
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

void log_info(const std::string &message) { log::write(log::CAPTURE, log::Level::Info, message); }
void warn(const std::string &message) { log::write(log::CAPTURE, log::Level::Warn, message); }

bool excluded_as_loopback(const std::optional<std::string> &preferred, const ResolvedInputDevice &candidate,
                          EnumerationStats &stats) {
    const std::string lowered = platform::unicode::to_lower(candidate.name);
    const bool looks_loopback = std::any_of(LOOPBACK_FRAGMENTS.begin(), LOOPBACK_FRAGMENTS.end(),
                                            [&](std::string_view f) { return lowered.find(f) != std::string::npos; });
    if (!looks_loopback) return false;
    if (preferred && *preferred == candidate.name) return false;
    saturating_add(stats.loopback_excluded);
    log_info("Skipping input '" + candidate.name +
             "' during automatic microphone selection — it looks like a loopback/virtual capture device, not a "
             "microphone.");
    return true;
}

struct CandidateList {
    std::vector<ResolvedInputDevice> items;
    std::set<std::string> names;

    void place(ResolvedInputDevice candidate, std::string_view source) {
        if (!names.insert(candidate.name).second) return;
        candidate.source = source;
        items.push_back(std::move(candidate));
    }
};

}  // namespace

bool supports_input(Device &device) {
    const auto ranges = device.supported_input_configs();
    return ranges && !ranges->empty();
}

std::string AudioCaptureError::text() const {
    switch (kind) {
    case Kind::NoUsableMicrophone:
        return "No usable microphone available. Check that PipeWire or PulseAudio is running, install pipewire-alsa "
               "if needed, and verify microphone permissions.";
    case Kind::ConfigEnumerationFailed: return "Failed to enumerate microphone configurations: " + detail;
    case Kind::NoUsableConfig: return "No usable microphone configuration was found for the selected input device.";
    case Kind::StreamBuildFailed:
        return "Failed to build a " + std::string(platform::audio::sample_format_name(format)) +
               " microphone stream: " + detail;
    case Kind::ThreadSpawnFailed: return "failed to spawn thread: " + detail;
    }
    return detail;
}

bool device_has_usable_input_config_or_log(Device &device, const std::string &name, EnumerationStats &stats) {
    if (device.default_input_config()) return true;
    const auto ranges = device.supported_input_configs();
    if (!ranges) {
        saturating_add(stats.probe_error);
        warn("Skipping microphone '" + name + "' because its input formats could not be read: " +
             ranges.error().text());
        return false;
    }
    if (ranges->empty()) {
        saturating_add(stats.probe_no_config);
        warn("Skipping microphone '" + name + "' because no usable input configuration is available.");
        return false;
    }
    return true;
}

std::expected<InputDeviceCandidates, AudioCaptureError> enumerate_input_device_candidates(
    Host &host, const std::optional<std::string> &preferred, const std::optional<std::string> &excluded) {
    std::optional<std::string> default_name;
    if (const auto device = host.default_input_device()) default_name = device->name();

    auto devices = host.devices();
    if (!devices) return std::unexpected(AudioCaptureError::config_enumeration_failed(devices.error().text()));

    InputDeviceCandidates out;
    std::vector<ResolvedInputDevice> listed;
    for (auto &device : *devices) {
        std::string name = device->name();
        if (!supports_input(*device) || (excluded && name == *excluded)) continue;
        const bool is_default = default_name && name == *default_name;
        listed.push_back({device, std::move(name), "enumerated_input_device", is_default});
    }
    out.stats.enumerated = listed.size();

    CandidateList list;
    if (preferred) {
        const auto found = std::find_if(listed.begin(), listed.end(), [&](auto &c) { return c.name == *preferred; });
        if (found == listed.end()) {
            log_info("Preferred input device '" + *preferred +
                     "' is unavailable. Falling back to another usable microphone.");
        } else if (device_has_usable_input_config_or_log(*found->device, found->name, out.stats)) {
            list.place(*found, found->is_default ? "preferred_input_device_default_match" : "preferred_input_device");
        } else {
            log_info("Preferred input device '" + found->name +
                     "' is unavailable for capture. Falling back to another usable microphone.");
        }
    }

    const auto system_default = std::find_if(listed.begin(), listed.end(), [](auto &c) { return c.is_default; });
    if (system_default != listed.end() && !excluded_as_loopback(preferred, *system_default, out.stats)) {
        if (device_has_usable_input_config_or_log(*system_default->device, system_default->name, out.stats))
            list.place(*system_default, "system_default_input_device");
        else
            warn("Default microphone '" + system_default->name +
                 "' is not usable. Looking for another available input device.");
    }

    for (auto &candidate : listed) {
        if (candidate.is_default) continue;
        if (excluded_as_loopback(preferred, candidate, out.stats)) continue;
        if (!device_has_usable_input_config_or_log(*candidate.device, candidate.name, out.stats)) continue;
        list.place(candidate, "first_available_input_device");
    }

    if (list.items.empty()) {
        const auto &s = out.stats;
        std::string_view mode = "all_loopback_excluded";
        if (s.enumerated == 0)
            mode = "enum_empty";
        else if (s.loopback_excluded < s.enumerated)
            mode = (s.probe_no_config != 0 || s.probe_error != 0) ? "probe_failed" : "mixed_skipped";
        record_mic_enumeration_failure(mode, s.enumerated, s.probe_no_config, s.probe_error);
        return std::unexpected(AudioCaptureError::no_usable_microphone());
    }
    out.candidates = std::move(list.items);
    return out;
}

std::expected<ChosenConfig, AudioCaptureError> choose_input_config(Device &device) {
    if (const auto config = device.default_input_config()) return ChosenConfig{*config, "default_input_config"};
    const auto ranges = device.supported_input_configs();
    if (!ranges) return std::unexpected(AudioCaptureError::config_enumeration_failed(ranges.error().text()));
    if (ranges->empty()) return std::unexpected(AudioCaptureError::no_usable_config());

    const auto holds_target = [](const platform::audio::SupportedConfigRange &r) {
        return r.min_sample_rate <= OUTPUT_SAMPLE_RATE && r.max_sample_rate >= OUTPUT_SAMPLE_RATE;
    };
    auto picked = std::find_if(ranges->begin(), ranges->end(),
                               [&](auto &r) { return r.channels == 1 && holds_target(r); });
    if (picked == ranges->end())
        picked = std::find_if(ranges->begin(), ranges->end(), [](auto &r) { return r.channels == 1; });
    if (picked == ranges->end()) picked = ranges->begin();

    const std::uint32_t rate = holds_target(*picked) ? OUTPUT_SAMPLE_RATE : picked->max_sample_rate;
    std::string_view label = "supported_config_any_fallback";
    if (picked->channels == 1)
        label = rate == OUTPUT_SAMPLE_RATE ? "supported_config_mono_target_rate" : "supported_config_mono_fallback";
    return ChosenConfig{{picked->channels, rate, picked->format}, label};
}

nlohmann::ordered_json to_json(const AudioInputDevice &device) {
    nlohmann::ordered_json out;
    out["name"] = device.name;
    out["is_default"] = device.is_default;
    return out;
}

std::expected<std::vector<AudioInputDevice>, std::string> list_input_devices() {
    return list_input_devices(*audio_host());
}

std::expected<std::vector<AudioInputDevice>, std::string> list_input_devices(Host &host) {
    std::vector<AudioInputDevice> entries;
    std::optional<std::string> default_name;
    if (const auto device = host.default_input_device()) {
        default_name = device->name();
        entries.push_back({*default_name, true});
    }
    auto devices = host.devices();
    if (!devices) return std::unexpected("Failed to enumerate input devices: " + devices.error().text());
    for (auto &device : *devices) {
        if (!supports_input(*device)) continue;
        std::string name = device->name();
        if (std::any_of(entries.begin(), entries.end(), [&](auto &e) { return e.name == name; })) continue;
        const bool is_default = default_name && name == *default_name;
        entries.push_back({std::move(name), is_default});
    }
    std::vector<std::pair<std::string, AudioInputDevice>> keyed;
    for (auto &entry : entries) keyed.emplace_back(platform::unicode::to_lower(entry.name), std::move(entry));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        if (a.second.is_default != b.second.is_default) return a.second.is_default;
        return a.first < b.first;
    });
    entries.clear();
    for (auto &[key, entry] : keyed) entries.push_back(std::move(entry));
    return entries;
}

}  // namespace audio::capture
