// The engine slot: the transcription engine the user selected, empty until
// model selection fills it and replaced whole when another is selected.
// Takes lock it only to copy the engine; the copy shares the loaded model,
// so a take never holds the slot while it transcribes.
#pragma once

#include "platform/runtime/sync.h"
#include "transcription/mod.h"

#include <optional>

namespace application::models {

using transcription::TranscriberKind;

struct EngineSlot {
    platform::runtime::PoisonableMutex<std::optional<TranscriberKind>> selected;
};

}  // namespace application::models
