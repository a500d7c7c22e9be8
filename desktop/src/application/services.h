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
// The real service (auth::AuthService, with its background refresh).
#include "auth/service.h"

// ---- Speech models ---------------------------------------------------------
// The engine slot is real (application/models.h); model selection is not
// built yet.
#include "application/models.h"

namespace application::models {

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
// The automatic dictionary sync (commands::vocabulary_sync::install_auto_sync)
// is real: commands/vocabulary_sync.h.
#include "commands/vocabulary_sync.h"
// The learning passes (application::vocabulary_learning::schedule) are real.
#include "application/vocabulary_learning.h"

// ---- Microphone ------------------------------------------------------------
// The managed capture and the recording commands: commands/audio.h.
