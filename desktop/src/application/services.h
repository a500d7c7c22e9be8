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
// The engine slot (application/models.h) and the model selection service
// (application/models/service.h) are real.
#include "application/models.h"
#include "application/models/service.h"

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
