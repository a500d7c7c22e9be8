// Stand-ins for the services the setup sequence brings up before their
// subsystems exist: each does the least start-up asks of it, behind the
// name the real one will have, so setup does not change when they land.
#pragma once

#include "platform/runtime/sync.h"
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
#include "auth/service.h"

// ---- Speech models ---------------------------------------------------------
namespace application::models {

// The selected engine as far as the start of a take reads it: which one,
// and the language it transcribes in. The dictation pipeline brings the
// engines themselves under this name.
struct TranscriberKind {
    enum class Engine { Cloud, Whisper, Parakeet, Nemotron };
    Engine engine = Engine::Cloud;
    // The Whisper engine's configured language; absent lets it detect one.
    std::optional<std::string> language;
};

// The active transcription engine; empty until model selection fills it.
struct EngineSlot {
    platform::runtime::PoisonableMutex<std::optional<TranscriberKind>> selected;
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
// The learning passes (application::vocabulary_learning::schedule) are real.
#include "application/vocabulary_learning.h"

// ---- Microphone ------------------------------------------------------------
// The managed capture and the recording commands: commands/audio.h.
