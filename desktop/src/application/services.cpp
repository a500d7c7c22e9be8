#include "application/services.h"

#include "platform/log/log.h"
#include "platform/util/xdg.h"

#include <mutex>

namespace auth {
void AuthService::start_background_refresh(const std::shared_ptr<SharedAuthService> &, platform::shell::Shell &) {}
}  // namespace auth

namespace application::models {

std::expected<ModelManager, std::string> ModelManager::create() {
    const auto data = platform::util::xdg::data_dir();
    if (!data) return std::unexpected(std::string("Could not find data directory"));
    ModelManager manager;
    manager.folder_ = *data / "quillory" / "models";
    std::error_code error;
    std::filesystem::create_directories(manager.folder_, error);
    if (error) return std::unexpected("Could not create " + manager.folder_.string() + ": " + error.message());
    return manager;
}

ModelSelectionService::ModelSelectionService(std::shared_ptr<EngineSlot> engine,
                                             std::shared_ptr<SharedModelManager> models,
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

namespace utils::push_to_talk {
namespace {
constexpr std::string_view TARGET = "quillory_desktop_lib::utils::push_to_talk";
std::mutex keys_mutex;
std::optional<std::string> push_to_talk_key;
std::optional<std::string> toggle_key;
}  // namespace

void set_configured_key(const std::optional<std::string> &key) {
    std::lock_guard lock(keys_mutex);
    push_to_talk_key = key;
    platform::log::info(TARGET, "Setting push-to-talk key to: {}", key.value_or("None"));
}
void set_toggle_configured_key(const std::optional<std::string> &key) {
    std::lock_guard lock(keys_mutex);
    toggle_key = key;
    platform::log::info(TARGET, "Setting toggle-recording key to: {}", key.value_or("None"));
}
std::optional<std::string> get_configured_key() {
    std::lock_guard lock(keys_mutex);
    return push_to_talk_key;
}
std::optional<std::string> get_toggle_configured_key() {
    std::lock_guard lock(keys_mutex);
    return toggle_key;
}
std::expected<bool, std::string> start_listener(platform::shell::Shell &) {
    return std::unexpected(std::string("the key listener is not available in this build"));
}
}  // namespace utils::push_to_talk

namespace utils::push_to_talk {
void resume_listener() {
    platform::log::info(TARGET, "Resuming push-to-talk listener");
    IS_PAUSED = false;
}
std::optional<std::string> shortcut_session_id() { return std::nullopt; }
}  // namespace utils::push_to_talk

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
}  // namespace commands::audio
