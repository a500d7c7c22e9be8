// The services the setup sequence brings up, in one place: where each one
// lives.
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
#include "auth/account_session.h"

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
// The automatic dictionary sync (commands::vocabulary_sync::install_auto_sync)
// is real: commands/vocabulary_sync.h.
#include "commands/vocabulary_sync.h"
// The learning passes (application::vocabulary_learning::schedule) are real.
#include "application/vocabulary_learning.h"

// ---- Microphone ------------------------------------------------------------
// The managed capture and the recording commands: commands/audio.h.
