// Stand-ins for the services the setup sequence brings up before their
// subsystems exist: each does the least start-up asks of it, behind the
// name the real one will have, so setup does not change when they land.
#pragma once

#include "platform/shell/shell.h"
#include "storage/config_state.h"
#include "transcription/models.h"

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

// ---- Account session service --------------------------------------------
namespace auth {

class AuthService {
public:
    AuthService(std::string api_base_url, std::string web_base_url)
        : api_base_url_(std::move(api_base_url)), web_base_url_(std::move(web_base_url)) {}
    const std::string &api_base_url() const { return api_base_url_; }
    const std::string &web_base_url() const { return web_base_url_; }
    // Stand-in: no session exists to refresh.
    static void start_background_refresh(const std::shared_ptr<class SharedAuthService> &service,
                                         platform::shell::Shell &app);

private:
    std::string api_base_url_;
    std::string web_base_url_;
};

// The service behind its read-write lock, shared by reference count.
class SharedAuthService {
public:
    explicit SharedAuthService(AuthService service) : service_(std::move(service)) {}
    std::shared_mutex lock;
    AuthService &service() { return service_; }

private:
    AuthService service_;
};

}  // namespace auth

// ---- Speech models ---------------------------------------------------------
namespace application::models {

// The active transcription engine; empty until model selection fills it.
struct EngineSlot {
    std::mutex mutex;
    bool loaded = false;
};

class ModelSelectionService {
public:
    ModelSelectionService(std::shared_ptr<EngineSlot> engine, std::shared_ptr<transcription::models::SharedModelManager> models,
                          std::shared_ptr<storage::ConfigState> config, std::shared_ptr<auth::SharedAuthService> account,
                          std::string api_base_url);
    // Stand-in: nothing is activated; the engine slot stays empty.
    static void restore(const std::shared_ptr<ModelSelectionService> &service);

private:
    std::shared_ptr<EngineSlot> engine_;
    std::shared_ptr<transcription::models::SharedModelManager> models_;
    std::shared_ptr<storage::ConfigState> config_;
    std::shared_ptr<auth::SharedAuthService> account_;
    std::string api_base_url_;
};

}  // namespace application::models

// ---- Hotkeys and the key listener ----------------------------------------
// The global shortcuts (utils::hotkey::register_hotkeys) are real.
#include "utils/hotkey.h"

namespace commands::history_correction {
// Stand-in until history correction is built: answers an error.
std::expected<void, std::string> correct_last_dictation(platform::shell::Shell &app);
}  // namespace commands::history_correction

// The listener's armed shortcuts, flags and status (utils/push_to_talk.h).
#include "utils/push_to_talk.h"

// ---- Tray ----------------------------------------------------------------
// The program's tray (utils::tray::setup_tray and remove_tray on the shell)
// is declared in utils/tray_indicator.h.
#include "utils/tray_indicator.h"

// ---- Dictionary ------------------------------------------------------------
namespace commands::vocabulary_sync {
void install_auto_sync(platform::shell::Shell &app);
}
namespace application::vocabulary_learning {
void schedule(platform::shell::Shell &app);
}

// ---- Microphone ------------------------------------------------------------
namespace audio::capture {
class AudioCapture;
}
namespace commands::audio {

// The persistent microphone stream, or the text of the failure that left
// it unavailable.
struct ManagedAudioCapture {
    std::unique_ptr<::audio::capture::AudioCapture> capture;
    std::string unavailable_reason;
};
struct SharedAudioCapture {
    std::mutex mutex;
    ManagedAudioCapture managed;
};

// Stand-in: the saved preferred device, else the system default.
std::optional<std::string> resolve_input_device_preference(const storage::config::AudioSettings &audio);
// Stand-in: the stream is kept open for the run.
void start_idle_microphone_release(const std::shared_ptr<SharedAudioCapture> &capture);
// Stand-in: no take outlives its page until recording is built.
void reclaim_unsubmitted_take(platform::shell::Shell &app);
// Closes the intake of a cancelled take: the intake flag first, then under
// the capture's lock pauses the capture, discards its samples and restores
// a system output mute from its marker.
std::expected<void, std::string> pause_cancelled_capture(SharedAudioCapture &capture);

}  // namespace commands::audio
