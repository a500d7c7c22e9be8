#include "audio/seams.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace audio {
namespace {

std::mutex seams_mutex;
log::Sink log_sink;
MicEnumerationFailureRecorder mic_failure_recorder;
std::shared_ptr<platform::audio::Host> installed_host;

std::shared_ptr<spdlog::logger> module_logger(std::string_view target) {
    const std::string name(target);
    if (auto logger = spdlog::get(name)) return logger;
    const auto base = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
    logger->set_level(base->level());
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace

namespace log {

void set_sink(Sink sink) {
    std::lock_guard lock(seams_mutex);
    log_sink = std::move(sink);
}

void write(std::string_view target, Level level, std::string_view message) {
    Sink sink;
    {
        std::lock_guard lock(seams_mutex);
        sink = log_sink;
    }
    if (sink) {
        sink(target, level, message);
        return;
    }
    static std::mutex registry_mutex;
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard lock(registry_mutex);
        logger = module_logger(target);
    }
    switch (level) {
    case Level::Debug: logger->debug("{}", message); break;
    case Level::Info: logger->info("{}", message); break;
    case Level::Warn: logger->warn("{}", message); break;
    case Level::Error: logger->error("{}", message); break;
    }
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
    log::write(log::CAPTURE, log::Level::Warn,
               "microphone enumeration failed (mode: " + std::string(mode) + ", enumerated: " +
                   std::to_string(enumerated) + ", probe_no_config: " + std::to_string(probe_no_config) +
                   ", probe_error: " + std::to_string(probe_error) + ")");
}

std::shared_ptr<platform::audio::Host> audio_host() {
    std::lock_guard lock(seams_mutex);
    return installed_host ? installed_host : platform::audio::alsa_host();
}

void set_audio_host(std::shared_ptr<platform::audio::Host> host) {
    std::lock_guard lock(seams_mutex);
    installed_host = std::move(host);
}

}  // namespace audio
