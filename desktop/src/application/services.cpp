#include "application/services.h"

#include "audio/capture.h"
#include "audio/system_mute.h"
#include "platform/log/log.h"

#include <mutex>

namespace auth {
void AuthService::start_background_refresh(const std::shared_ptr<SharedAuthService> &, platform::shell::Shell &) {}
}  // namespace auth

namespace application::models {

ModelSelectionService::ModelSelectionService(std::shared_ptr<EngineSlot> engine,
                                             std::shared_ptr<transcription::models::SharedModelManager> models,
                                             std::shared_ptr<storage::ConfigState> config,
                                             std::shared_ptr<auth::SharedAuthService> account, std::string api_base_url)
    : engine_(std::move(engine)),
      models_(std::move(models)),
      config_(std::move(config)),
      account_(std::move(account)),
      api_base_url_(std::move(api_base_url)) {}

void ModelSelectionService::restore(const std::shared_ptr<ModelSelectionService> &) {}

}  // namespace application::models

namespace commands::history_correction {
std::expected<void, std::string> correct_last_dictation(platform::shell::Shell &) {
    return std::unexpected(std::string("history correction is not available in this build"));
}
}  // namespace commands::history_correction


namespace commands::vocabulary_sync {
void install_auto_sync(platform::shell::Shell &) {}
}  // namespace commands::vocabulary_sync

namespace application::vocabulary_learning {
void schedule(platform::shell::Shell &) {}
}  // namespace application::vocabulary_learning

namespace commands::audio {
std::optional<std::string> resolve_input_device_preference(const storage::config::AudioSettings &audio) {
    return audio.preferred_input_device;
}
void start_idle_microphone_release(const std::shared_ptr<SharedAudioCapture> &) {}
void reclaim_unsubmitted_take(platform::shell::Shell &) {}

std::expected<void, std::string> pause_cancelled_capture(SharedAudioCapture &shared) {
    ::audio::capture::pause_active_recording_flag();
    std::lock_guard lock(shared.mutex);
    if (auto &capture = shared.managed.capture) {
        capture->pause();
        (void)capture->take_buffer();
    }
    if (auto restored = ::audio::system_mute::restore_from_marker(); !restored)
        return std::unexpected("Could not restore system audio: " + restored.error());
    return {};
}
}  // namespace commands::audio
