/*
 * Holds the replaceable connections of the audio modules: the log sink, the recorder of microphone
 * enumeration failures and the audio host. One mutex guards the three; setters swap a value under
 * it, and users copy the value out under it and work with the copy after unlocking. Where nothing
 * is installed, the call falls back to the platform log, a warning record or the ALSA host.
 */
#include "audio/seams.h"

#include "platform/log/log.h"

#include <mutex>
#include <string>

namespace audio {
namespace {

std::mutex seams_mutex;
log::Sink log_sink;
MicEnumerationFailureRecorder mic_failure_recorder;
std::shared_ptr<platform::audio::Host> installed_host;

platform::log::Level platform_level(log::Level level) {
    switch (level) {
    case log::Level::Debug: return platform::log::Level::debug;
    case log::Level::Info: return platform::log::Level::info;
    case log::Level::Warn: return platform::log::Level::warn;
    case log::Level::Error: break;
    }
    return platform::log::Level::error;
}

}  // namespace

namespace log {

void set_sink(Sink sink) {
    std::lock_guard lock(seams_mutex);
    log_sink = std::move(sink);
}

void write(std::string_view target, Level level, std::string_view message) {
    // A sink called under the lock could not itself call set_sink or write without locking the
    // mutex twice. The price is that a replaced sink may still receive a record already under way.
    Sink sink;
    {
        std::lock_guard lock(seams_mutex);
        sink = log_sink;
    }
    if (sink) {
        sink(target, level, message);
        return;
    }
    const auto to = platform_level(level);
    if (platform::log::enabled(to, target))
        platform::log::write({to, std::string(target), std::string(message), {}, nullptr, 0});
}

}  // namespace log

void set_mic_enumeration_failure_recorder(MicEnumerationFailureRecorder recorder) {
    std::lock_guard lock(seams_mutex);
    mic_failure_recorder = std::move(recorder);
}

void record_mic_enumeration_failure(std::string_view mode, std::uint64_t enumerated, std::uint64_t probe_no_config,
                                    std::uint64_t probe_error) {
    MicEnumerationFailureRecorder recorder;
    {
        std::lock_guard lock(seams_mutex);
        recorder = mic_failure_recorder;
    }
    if (recorder) {
        recorder(mode, enumerated, probe_no_config, probe_error);
        return;
    }
    // Comes after the lock is released, because log::write takes the same mutex.
    log::write(log::CAPTURE, log::Level::Warn,
               "microphone enumeration failed (mode: " + std::string(mode) + ", enumerated: " +
                   std::to_string(enumerated) + ", probe_no_config: " + std::to_string(probe_no_config) +
                   ", probe_error: " + std::to_string(probe_error) + ")");
}

std::shared_ptr<platform::audio::Host> audio_host() {
    std::lock_guard lock(seams_mutex);
    // The shared pointer keeps a host alive for callers still holding it after a replacement.
    return installed_host ? installed_host : platform::audio::alsa_host();
}

void set_audio_host(std::shared_ptr<platform::audio::Host> host) {
    std::lock_guard lock(seams_mutex);
    installed_host = std::move(host);
}

}  // namespace audio
